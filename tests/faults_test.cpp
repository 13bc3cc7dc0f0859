// The server under faults: crowds of clients that walk away from event
// streams, a process killed in the middle of saving, a disk that is full, and
// hostile clients that all arrive at once. The counts here are scaled to run
// in seconds on a loaded machine; bench/soak/run does the full-size versions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"

using namespace harness;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfig = "vantrel_tui_config.json";
constexpr const char* kDevices = "devices.json";

std::string postHead(std::string_view target, std::size_t length) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string runRequest() {
  const std::string body = R"({"cmd":["./vantrel"]})";
  return postHead("/api/run", body.size()) + body;
}

// A board list in the exact form the server writes it: keys in byte order,
// two-space indentation, the monitor's state keys present (an unprobed board
// gets them as null on the first cycle, so the file is then already stable).
std::string boardList(char tag, int n) {
  std::string s = "[\n";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",\n";
    s += "  {\n    \"host\": \"\",\n    \"last_checked\": null,\n    \"name\": \"board-";
    s += tag + std::to_string(i);
    s += "\",\n    \"status\": null,\n    \"tx_status\": null,\n    \"user\": \"\"\n  }";
  }
  return s + "\n]";
}

// A configuration document (a list of objects) in its written form.
std::string configDoc(char tag, int n) {
  std::string s = "[\n";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",\n";
    s += "  {\n    \"gain\": " + std::to_string(i) + ",\n    \"label\": \"run-";
    s += tag + std::to_string(i);
    s += "\",\n    \"points\": [\n      1,\n      2.5,\n      -3\n    ]\n  }";
  }
  return s + "\n]";
}

// One request on its own socket that never fails the test: a killed server
// is expected here. Returns the status, or 0 if there was no whole reply.
int tryRequest(const std::string& bytes, std::chrono::milliseconds timeout = 2s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3334);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    std::string got;
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.rfind("HTTP/1.1 ", 0) == 0 && got.find("\r\n\r\n") != std::string::npos)
      status = std::stoi(got.substr(9, 3));
  }
  ::close(fd);
  return status;
}

// ------------------------------------------------------------ streams

TEST(FaultsTest, ClientsLeavingStreamsLeaveNoChildrenOrDescriptors) {
  Project project;
  project.write("vantrel",
                "#!/bin/sh\ni=0\nwhile [ $i -lt 20 ]; do echo line $i; i=$((i+1)); sleep 0.05; done\n", 0755);
  Server server(project);
  // One whole stream first, so that whatever the server opens once and keeps
  // (a log, a random source) is counted in the baseline.
  {
    const std::string body = R"({"cmd":["./vantrel"]})";
    const Response r = post("/api/run", body);
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(events(r.body).size(), 22u) << r.body;
  }
  ASSERT_TRUE(waitFor([&] { return server.children().empty(); }));
  const int fdsBefore = server.openFdCount();

  // 200 clients in waves of 50, leaving at different points: right after
  // sending, after the head, after the first events; half of them reset the
  // connection instead of closing it.
  constexpr int kWaves = 4, kPerWave = 50;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::unique_ptr<Connection>> conns;
    for (int i = 0; i < kPerWave; ++i) {
      conns.push_back(std::make_unique<Connection>());
      conns.back()->send(runRequest());
    }
    for (int i = 0; i < kPerWave; ++i) {
      Connection& c = *conns[i];
      const int where = i % 3;
      if (where >= 1) {
        EXPECT_EQ(c.readHead().status, 200);
      }
      if (where == 2) {
        EXPECT_TRUE(c.readChunk(10s).has_value());
      }
      if (i % 2) {
        linger l{1, 0};  // close with a reset
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      c.close();
    }
    // At most 64 jobs run at once: a wave's children end before the next
    // wave starts.
    EXPECT_TRUE(waitFor([&] { return server.children().empty(); }, 60s));
  }
  EXPECT_TRUE(waitFor([&] { return server.children().empty(); }, 60s))
      << server.children().size() << " children left, first state "
      << (server.children().empty() ? '-' : server.children().front().second);
  EXPECT_TRUE(waitFor([&] { return server.openFdCount() <= fdsBefore; }, 30s))
      << server.openFdCount() << " open, " << fdsBefore << " before";

  // Still serving, streams included.
  EXPECT_EQ(get("/api/devices").status, 200);
  const Response r = post("/api/run", R"({"cmd":["./vantrel"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(events(r.body).size(), 22u) << r.body;
}

// ------------------------------------------------------------ killed while saving

TEST(FaultsTest, KilledWhileSavingLeavesOneWholeDocument) {
  constexpr int kRounds = 50;
  // Large enough that a write takes a while, so kills land inside writes.
  const std::string config[2] = {configDoc('A', 400), configDoc('B', 300)};
  const std::string boards[2] = {boardList('A', 400), boardList('B', 300)};
  Project project;
  project.write(kConfig, config[0]);
  project.write(kDevices, boards[0]);
  std::mt19937 rng(12345);
  int saved = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<Server> server;
    server.emplace(project);
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        const std::string& c = config[i % 2];
        const std::string& d = boards[(i / 2) % 2];
        if (tryRequest(postHead("/api/config", c.size()) + c) == 200) ++ok;
        if (tryRequest(postHead("/api/devices", d.size()) + d) == 200) ++ok;
      }
    });
    // The kill comes at a random moment after the first save went through,
    // so a slow (sanitized, loaded) server still sees saves in every round.
    waitFor([&] { return ok > 0; }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 180));
    server->kill();
    server.reset();
    stop = true;
    writer.join();
    saved += ok;

    const std::string c = project.read(kConfig);
    const std::string d = project.read(kDevices);
    EXPECT_TRUE(c == config[0] || c == config[1]) << c.size() << " bytes: " << c.substr(0, 200);
    EXPECT_TRUE(d == boards[0] || d == boards[1]) << d.size() << " bytes: " << d.substr(0, 200);
    if (HasFailure()) break;
  }
  // (A kill inside a write may leave that write's temporary file behind;
  // only the documents themselves are judged.)
  EXPECT_GE(saved, kRounds) << "too few saves went through to say anything";
}

// ------------------------------------------------------------ full disk

TEST(FaultsTest, FullDiskGivesErrorsAndKeepsTheStoredFiles) {
  if (!privateMountNamespace()) GTEST_SKIP() << "no private mount namespace available";
  Project project;
  const std::uintmax_t binSize = fs::file_size(WEBUI_SERVER_BIN);
  MountGuard guard;
  // The whole project directory on a small file system of its own.
  const std::string size = "size=" + std::to_string(binSize + 2 * 1024 * 1024);
  if (!guard.mountTmpfs(project.dir(), size)) GTEST_SKIP() << "cannot mount tmpfs";
  project.mkdir("bin");
  fs::copy_file(WEBUI_SERVER_BIN, project.path("bin/webui-server"));
  fs::permissions(project.path("bin/webui-server"), fs::perms(0755));
  project.mkdir("waveforms");
  const std::string config = configDoc('A', 40), boards = boardList('A', 40);
  project.write(kConfig, config);
  project.write(kDevices, boards);
  project.write("waveforms/w.csv", "kept");
  {
    // Fill it to the last byte.
    std::ofstream fill(project.path("filler"), std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) fill.flush();
    fill.clear();
    while (fill.put('x') && fill.flush()) {
    }
  }
  Server server(project);
  const std::string newConfig = configDoc('B', 40), newBoards = boardList('B', 40);
  struct Case {
    const char* target;
    std::string body;
    std::string contentType;
  };
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.csv\"\r\n\r\n" +
      std::string(64 * 1024, 'u') + "\r\n--b--\r\n";
  const Case cases[] = {
      {"/api/config", newConfig, "application/json"},
      {"/api/devices", newBoards, "application/json"},
      {"/api/tx/upload", form, "multipart/form-data; boundary=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = post(c.target, c.body, c.contentType);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_GT(r.body.size(), 1u);
  }
  EXPECT_EQ(project.read(kConfig), config);
  EXPECT_EQ(get("/api/config").body, config);
  EXPECT_EQ(project.read(kDevices), boards);
  EXPECT_EQ(get("/api/devices").body, boards);
  // No half-written temporary files left to eat the little space there is.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(project.dir())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"audit.log", "bin", "filler", "waveforms", kConfig, kDevices}));
  // The audit trail could not be written either: said once, no torn line.
  EXPECT_EQ(project.read("audit.log"), "");
  const std::string err = server.err();
  const std::string note = "Audit trail: write audit.log: ";
  EXPECT_NE(err.find(note), std::string::npos) << err;
  EXPECT_EQ(err.find(note), err.rfind(note)) << err;

  // With room again, saving works.
  fs::remove(project.path("filler"));
  EXPECT_EQ(post("/api/config", newConfig).status, 200);
  EXPECT_EQ(post("/api/devices", newBoards).status, 200);
  EXPECT_EQ(project.read(kConfig), newConfig);
  EXPECT_EQ(project.read(kDevices), newBoards);
  EXPECT_EQ(post("/api/tx/upload", form, "multipart/form-data; boundary=b").status, 200);
  EXPECT_NE(server.err().find("Audit trail: writing to audit.log again"), std::string::npos);
  const std::string trail = project.read("audit.log");
  EXPECT_EQ(std::count(trail.begin(), trail.end(), '\n'), 3) << trail;
}

// ------------------------------------------------------------ hostile clients at once

TEST(FaultsTest, HostileClientsAtOnceDoNotHoldUpOthers) {
  Project project;
  project.write("webui/static/index.html", "<!doctype html><title>panel</title>\n");
  const std::string boards = boardList('A', 3);
  project.write(kDevices, boards);
  project.write(kConfig, configDoc('A', 3));
  Server server(project);
  ASSERT_TRUE(waitFor([&] { return get("/api/devices").body == boards; }));

  std::atomic<bool> done{false};
  std::vector<std::thread> hostile;
  // A slow sender: a whole request, one byte every 200 ms for about 3 s, then
  // the rest; it is answered when it is complete.
  hostile.emplace_back([&] {
    const std::string req = "GET /api/devices HTTP/1.1\r\nHost: localhost\r\n\r\n";
    Connection c;
    for (std::size_t i = 0; i < 15; ++i) {
      c.send(req.substr(i, 1));
      std::this_thread::sleep_for(200ms);
    }
    c.send(req.substr(15));
    const Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, boards);
  });
  // Heads far over the limit, over and over.
  hostile.emplace_back([&] {
    const std::string big =
        "GET / HTTP/1.1\r\nHost: localhost\r\nCookie: " + std::string(100 * 1024, 'c') + "\r\n\r\n";
    while (!done) {
      Connection c;
      c.send(big);
      EXPECT_EQ(c.read().status, 431);
    }
  });
  // Saves whose bodies stop short and whose senders go away.
  hostile.emplace_back([&] {
    const std::string half = boardList('B', 20).substr(0, 300);
    for (int i = 0; !done; ++i) {
      Connection c;
      c.send(postHead(i % 2 ? "/api/devices" : "/api/config", 2 * half.size()) + half);
      std::this_thread::sleep_for(20ms);
      c.close();
    }
  });

  // Meanwhile everyone else is served at once, the whole 3 s long.
  int served = 0;
  auto slowest = Clock::duration::zero();
  const auto end = Clock::now() + 3500ms;
  while (Clock::now() < end) {
    for (const char* target : {"/api/devices", "/", "/api/config"}) {
      const auto start = Clock::now();
      const Response r = get(target);
      slowest = std::max(slowest, Clock::now() - start);
      EXPECT_EQ(r.status, 200) << target;
      ++served;
    }
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  for (auto& t : hostile) t.join();
  // How many rounds fit depends on the machine (a sanitized build under
  // load fits a few); that each request was answered soon is what matters.
  EXPECT_GE(served, 9);
  EXPECT_LT(slowest, 2s) << "a request waited behind a hostile client";
  EXPECT_EQ(project.read(kDevices), boards);
  EXPECT_EQ(project.read(kConfig), configDoc('A', 3));
}

}  // namespace
