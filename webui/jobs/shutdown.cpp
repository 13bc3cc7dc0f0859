#include "jobs/shutdown.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "jobs/registry.hpp"

namespace {

constexpr auto kShutdownWait = std::chrono::seconds(30);

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process the way the signal would have, so whoever started it
// sees which signal it was.
[[noreturn]] void endBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void handleStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    std::thread([sig, deadline] {
      stopAllJobs(deadline);
      endBySignal(sig);
    }).detach();
    // A second signal, or the deadline, does not wait for the jobs.
    timespec wait{};
    wait.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kShutdownWait).count();
    while (sigtimedwait(&set, nullptr, &wait) < 0 && errno == EINTR) {
    }
    endBySignal(sig);
  }).detach();
}
