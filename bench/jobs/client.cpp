// Benchmark client for the job stream.
//
//   client tick JOB LINES RATE      the child: prints "JOB SEQ NS" lines at RATE/s
//   client events PORT JOBS LINES   one /api/jobs/events client; starts JOBS runs
//                                   (leaving each run's own stream at once) and
//                                   reads every job's lines from the one stream
//   client runs PORT JOBS LINES     the peer: JOBS runs, each read on its own
//                                   /api/run stream, as before the job stream
//   client pipes CMD JOBS LINES     the floor: starts the JOBS children
//                                   (`CMD tick J`) itself, one after another,
//                                   and reads their pipes with poll: no server
//                                   in between, so its delays are what the
//                                   machine adds alone
//
// Both readers check that every job's lines 1..LINES arrive once and in
// order, and report the write-to-read delay (CLOCK_REALTIME of the write is
// in each line). SHOW_SLOW=1 prints every line that took over 10 ms;
// SHOW_SLOW_US=<n> every line that took over n microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../client_net.hpp"

namespace {

using benchnet::connectTo;
using benchnet::die;
using benchnet::nowNs;
using benchnet::sendAll;

std::string runRequest(int job) {
  const std::string body = R"({"cmd":["./vantrel","tick",")" + std::to_string(job) + "\"]}";
  return "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One chunked reply: the head, then de-chunked body bytes handed on as they come.
struct ChunkedReader {
  int fd = -1;
  std::string raw;
  bool headDone = false;
  std::string head;
  size_t chunkLeft = 0;  // body bytes left in the current chunk
  bool ended = false;
  std::string body;  // de-chunked bytes not yet consumed

  // Reads what the socket has; false at end of stream.
  bool pump() {
    char tmp[65536];
    ssize_t got = read(fd, tmp, sizeof tmp);
    if (got <= 0) {
      ended = true;
      return false;
    }
    raw.append(tmp, static_cast<size_t>(got));
    decode();
    return true;
  }

  void decode() {
    size_t pos = 0;
    if (!headDone) {
      size_t e = raw.find("\r\n\r\n");
      if (e == std::string::npos) return;
      headDone = true;
      head = raw.substr(0, e + 2);
      pos = e + 4;
    }
    for (;;) {
      if (chunkLeft > 0) {
        size_t take = std::min(chunkLeft, raw.size() - pos);
        body.append(raw, pos, take);
        pos += take;
        chunkLeft -= take;
        if (chunkLeft > 0) break;
        continue;
      }
      // Chunk size line, after the previous chunk's CRLF.
      size_t start = pos;
      if (raw.compare(start, 2, "\r\n") == 0) start += 2;
      size_t e = raw.find("\r\n", start);
      if (e == std::string::npos) break;
      const size_t n = std::strtoul(raw.c_str() + start, nullptr, 16);
      pos = e + 2;
      if (n == 0) {
        ended = true;
        break;
      }
      chunkLeft = n;
    }
    raw.erase(0, pos);
  }
};

struct Tally {
  int jobs;
  int lines;
  std::vector<int> next;  // next expected seq per job
  long lost = 0, repeated = 0, got = 0;
  std::vector<int64_t> delays;
  Tally(int j, int l) : jobs(j), lines(l), next(static_cast<size_t>(j), 1) {}

  void line(std::string_view text, int64_t at) {
    int job = 0, seq = 0;
    long long ns = 0;
    if (std::sscanf(std::string(text).c_str(), "%d %d %lld", &job, &seq, &ns) != 3 || job < 0 || job >= jobs) return;
    ++got;
    int& want = next[static_cast<size_t>(job)];
    if (seq < want) {
      ++repeated;
      return;
    }
    lost += seq - want;
    want = seq + 1;
    delays.push_back(at - ns);
    static const int64_t slowNs = [] {
      if (const char* us = std::getenv("SHOW_SLOW_US")) return static_cast<int64_t>(std::atoll(us)) * 1000;
      return std::getenv("SHOW_SLOW") != nullptr ? int64_t{10000000} : int64_t{-1};
    }();
    if (slowNs >= 0 && at - ns > slowNs) std::fprintf(stderr, "slow job=%d seq=%d %lld us\n", job, seq, static_cast<long long>((at - ns) / 1000));
  }

  void report(double seconds) {
    for (int n : next) lost += lines + 1 - n;
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) -> long long {
      if (delays.empty()) return -1;
      return delays[std::min(delays.size() - 1, static_cast<size_t>(p * static_cast<double>(delays.size())))] / 1000;
    };
    std::printf("lines=%ld lost=%ld repeated=%ld seconds=%.2f p50_us=%lld p99_us=%lld max_us=%lld\n", got, lost,
                repeated, seconds, pct(0.50), pct(0.99), delays.empty() ? -1LL : static_cast<long long>(delays.back() / 1000));
  }
};

int tick(int job, int lines, int rate) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  char buf[96];
  for (int i = 1; i <= lines; ++i) {
    int n = std::snprintf(buf, sizeof buf, "%d %d %lld\n", job, i, static_cast<long long>(nowNs()));
    if (write(1, buf, static_cast<size_t>(n)) != n) return 1;
    // Absolute schedule, so the rate does not drift.
    const int64_t due = (int64_t{start.tv_sec} * 1000000000 + start.tv_nsec) + int64_t{i} * 1000000000 / rate;
    timespec d{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &d, nullptr) != 0) {
    }
  }
  return 0;
}

// Every job's lines from the one job stream.
int events(int port, int jobs, int lines, const std::string& path, int subs) {
  // SUBS readers of PATH, all read from this thread with poll; each must
  // get every job's lines once and in order.
  std::vector<ChunkedReader> rs(static_cast<size_t>(subs));
  for (ChunkedReader& r : rs) {
    r.fd = connectTo(port);
    sendAll(r.fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    while (!r.headDone && r.pump()) {
    }
  }
  const int64_t t0 = nowNs();
  // The runs start on a thread of their own, so the readers below read
  // from the first line on and their delays are the server's, not ours.
  std::vector<std::string> ids(static_cast<size_t>(jobs));  // earlier jobs' ends may be replayed; only these count
  std::atomic<int> started{0};
  std::thread starter([&] {
    for (int j = 0; j < jobs; ++j) {
      // Start the run and leave its own stream as soon as the head came.
      int fd = connectTo(port);
      sendAll(fd, runRequest(j));
      ChunkedReader run;
      run.fd = fd;
      while (!run.headDone && run.pump()) {
      }
      close(fd);
      const size_t k = run.head.find("X-Job-Id: ");
      if (k == std::string::npos) {
        std::fprintf(stderr, "run %d: no job id in\n%s\n", j, run.head.c_str());
        std::exit(1);
      }
      ids[static_cast<size_t>(j)] =
          "\ndata: {\"id\":" + run.head.substr(k + 10, run.head.find("\r\n", k) - k - 10) + ",";
      started.store(j + 1);
    }
  });
  std::vector<Tally> tallies(static_cast<size_t>(subs), Tally(jobs, lines));
  std::vector<int> endsSeen(static_cast<size_t>(subs), 0);
  const std::string_view textKey = "\"text\":\"";
  int open = subs;
  std::vector<pollfd> pfds(static_cast<size_t>(subs));
  while (open > 0) {
    for (int i = 0; i < subs; ++i) {
      const bool done = endsSeen[static_cast<size_t>(i)] >= jobs || rs[static_cast<size_t>(i)].ended;
      pfds[static_cast<size_t>(i)] = {done ? -1 : rs[static_cast<size_t>(i)].fd, POLLIN, 0};
    }
    if (poll(pfds.data(), pfds.size(), 30000) <= 0) break;
    for (int i = 0; i < subs; ++i) {
      if (pfds[static_cast<size_t>(i)].revents == 0) continue;
      ChunkedReader& r = rs[static_cast<size_t>(i)];
      if (!r.pump()) r.ended = true;
      const int64_t at = nowNs();
      size_t e;
      while ((e = r.body.find("\n\n")) != std::string::npos) {
        std::string_view ev(r.body.data(), e);
        if (ev.find("\nevent: end\n") != std::string_view::npos) {
          // Every job ends after its last line, so all have started by now.
          const int n = started.load();
          for (int j = 0; j < n; ++j) {
            endsSeen[static_cast<size_t>(i)] += ev.find(ids[static_cast<size_t>(j)]) != std::string_view::npos ? 1 : 0;
          }
        } else if (ev.find("\nevent: line\n") != std::string_view::npos) {
          size_t k = ev.find(textKey);
          if (k != std::string_view::npos) {
            std::string_view text = ev.substr(k + textKey.size());
            tallies[static_cast<size_t>(i)].line(text.substr(0, text.find('"')), at);
          }
        }
        r.body.erase(0, e + 2);
      }
      if (endsSeen[static_cast<size_t>(i)] >= jobs || r.ended) --open;
    }
  }
  starter.join();
  // One report for all readers: their lines, losses and delays together.
  Tally all(jobs, lines);
  for (Tally& t : tallies) {
    for (int n : t.next) t.lost += lines + 1 - n;
    all.got += t.got;
    all.lost += t.lost;
    all.repeated += t.repeated;
    all.delays.insert(all.delays.end(), t.delays.begin(), t.delays.end());
  }
  std::fill(all.next.begin(), all.next.end(), lines + 1);
  all.report(static_cast<double>(nowNs() - t0) / 1e9);
  return 0;
}

// The peer: one /api/run stream per job, all read with poll.
int runs(int port, int jobs, int lines) {
  std::vector<ChunkedReader> rs(static_cast<size_t>(jobs));
  const int64_t t0 = nowNs();
  for (int j = 0; j < jobs; ++j) {
    rs[static_cast<size_t>(j)].fd = connectTo(port);
    sendAll(rs[static_cast<size_t>(j)].fd, runRequest(j));
  }
  Tally t(jobs, lines);
  int open = jobs;
  std::vector<pollfd> pfds(static_cast<size_t>(jobs));
  while (open > 0) {
    for (int j = 0; j < jobs; ++j) pfds[static_cast<size_t>(j)] = {rs[static_cast<size_t>(j)].ended ? -1 : rs[static_cast<size_t>(j)].fd, POLLIN, 0};
    if (poll(pfds.data(), pfds.size(), 30000) <= 0) break;
    for (int j = 0; j < jobs; ++j) {
      ChunkedReader& r = rs[static_cast<size_t>(j)];
      if (pfds[static_cast<size_t>(j)].revents == 0 || r.ended) continue;
      r.pump();
      const int64_t at = nowNs();
      size_t e;
      while ((e = r.body.find("\n\n")) != std::string::npos) {
        std::string_view ev(r.body.data(), e);
        if (ev.starts_with("data: Process finished")) r.ended = true;
        else if (ev.starts_with("data: ") && !ev.starts_with("data: > ")) t.line(ev.substr(6), at);
        r.body.erase(0, e + 2);
      }
      if (r.ended) {
        close(r.fd);
        --open;
      }
    }
  }
  t.report(static_cast<double>(nowNs() - t0) / 1e9);
  return 0;
}

// The floor: the same children, read straight from their pipes.
int pipes(const char* cmd, int jobs, int lines) {
  const int64_t t0 = nowNs();
  std::vector<int> fds(static_cast<size_t>(jobs), -1);
  std::vector<pid_t> pids(static_cast<size_t>(jobs), -1);
  std::vector<std::string> pending(static_cast<size_t>(jobs));
  for (int j = 0; j < jobs; ++j) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    const std::string job = std::to_string(j);
    char* argv[] = {const_cast<char*>(cmd), const_cast<char*>("tick"), const_cast<char*>(job.c_str()), nullptr};
    if (posix_spawn(&pids[static_cast<size_t>(j)], cmd, &fa, nullptr, argv, environ) != 0) die("posix_spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    fds[static_cast<size_t>(j)] = p[0];
  }
  Tally t(jobs, lines);
  int open = jobs;
  std::vector<pollfd> pfds(static_cast<size_t>(jobs));
  char buf[65536];
  while (open > 0) {
    for (int j = 0; j < jobs; ++j) pfds[static_cast<size_t>(j)] = {fds[static_cast<size_t>(j)], POLLIN, 0};
    if (poll(pfds.data(), pfds.size(), 30000) <= 0) break;
    for (int j = 0; j < jobs; ++j) {
      int& fd = fds[static_cast<size_t>(j)];
      if (fd < 0 || pfds[static_cast<size_t>(j)].revents == 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      const int64_t at = nowNs();
      if (n <= 0) {
        close(fd);
        fd = -1;
        --open;
        continue;
      }
      std::string& rest = pending[static_cast<size_t>(j)];
      rest.append(buf, static_cast<size_t>(n));
      size_t start = 0, e;
      while ((e = rest.find('\n', start)) != std::string::npos) {
        t.line(std::string_view(rest).substr(start, e - start), at);
        start = e + 1;
      }
      rest.erase(0, start);
    }
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  t.report(static_cast<double>(nowNs() - t0) / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "tick") == 0) return tick(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc >= 5 && argc <= 7 && std::strcmp(argv[1], "events") == 0) {
    return events(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc > 5 ? argv[5] : "/api/jobs/events",
                  argc > 6 ? std::atoi(argv[6]) : 1);
  }
  if (argc == 5 && std::strcmp(argv[1], "runs") == 0) return runs(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "pipes") == 0) return pipes(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: client tick JOB LINES RATE | events PORT JOBS LINES | runs PORT JOBS LINES | pipes CMD JOBS LINES\n");
  return 2;
}
