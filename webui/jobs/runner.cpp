#include "jobs/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.hpp"
#include "base/text.hpp"
#include "jobs/registry.hpp"
#include "jobs/line_buffer.hpp"

namespace {

struct PipeEnd {
  int fd = -1;
  LineBuffer lines;
};

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// One read from a pipe that poll found ready. At the end of the stream, or
// when reading fails, the pipe is closed at once: a child still writing to a
// pipe nobody reads then gets EPIPE instead of blocking.
void readOnce(PipeEnd& pipe, const EventSink& sink) {
  std::span<char> space = readSpace(pipe.lines);
  ssize_t n = read(pipe.fd, space.data(), space.size());
  if (n > 0) {
    commitRead(pipe.lines, static_cast<std::size_t>(n), sink);
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  finishLines(pipe.lines, sink);
  closeFd(pipe.fd);
}

// Reads both pipes from this one thread, so events of the two streams never
// interleave and no lock is needed. Returns when both have ended.
void relay(PipeEnd& out, PipeEnd& err, Job& job) {
  const EventSink sink = [&job](std::string_view event) { jobLine(job, event); };
  PipeEnd* pipes[2] = {&out, &err};
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2];
    PipeEnd* which[2];
    nfds_t count = 0;
    for (PipeEnd* p : pipes) {
      if (p->fd < 0) continue;
      fds[count] = {p->fd, POLLIN, 0};
      which[count++] = p;
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Cannot happen with valid descriptors; give up reading rather than
      // leave the child blocked on a full pipe.
      for (PipeEnd* p : pipes) closeFd(p->fd);
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) {
        readOnce(*which[i], sink);
        jobReadDone(job);
      }
    }
  }
}

std::string pipeFailure(const char* which, int err) {
  return std::string("Error creating ") + which + " pipe: " + errnoText(err);
}

void finish(Job& job, std::string_view text, bool ok, proc::FailureCode code) {
  endJob(job, text, ok, std::move(code));
}

}  // namespace

void runJob(Job& job, const std::string& program, const std::vector<std::string>& args) {
  int outFds[2];
  if (pipe2(outFds, O_CLOEXEC) != 0) {
    finish(job, pipeFailure("stdout", errno), false, {"pipe-failed", ""});
    return;
  }
  int errFds[2];
  if (pipe2(errFds, O_CLOEXEC) != 0) {
    const int e = errno;
    close(outFds[0]);
    close(outFds[1]);
    finish(job, pipeFailure("stderr", e), false, {"pipe-failed", ""});
    return;
  }

  PipeEnd out;
  PipeEnd err;
  out.fd = outFds[0];
  err.fd = errFds[0];
  Result<pid_t> child = proc::spawn(program, args, outFds[1], errFds[1]);
  // Our copies of the write ends must go, or the reads never see their end.
  close(outFds[1]);
  close(errFds[1]);
  if (!child) {
    closeFd(out.fd);
    closeFd(err.fd);
    finish(job, "Failed to start command: " + child.error().message, false,
           proc::startFailureCode(program, child.error()));
    return;
  }
  attachJobChild(job, *child);

  relay(out, err, job);
  const proc::ExitStatus status = reapJobChild(job, *child);
  if (status.success()) {
    finish(job, "Process finished successfully", true, {"ok", ""});
  } else {
    finish(job, "Process finished with error: " + status.describe(), false, status.failureCode());
  }
}
