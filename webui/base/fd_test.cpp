#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsOverOnMove) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int readFd = fds[0];
  const int writeFd = fds[1];
  {
    UniqueFd a(readFd);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    UniqueFd c(writeFd);
    c = std::move(b);  // closes the write end, takes the read end
    EXPECT_FALSE(isOpen(writeFd));
    EXPECT_TRUE(isOpen(readFd));
    EXPECT_EQ(c.get(), readFd);
  }
  EXPECT_FALSE(isOpen(readFd));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = d.release();
  EXPECT_TRUE(isOpen(raw));
  EXPECT_EQ(d.close(), 0);  // owns nothing now: closes nothing
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

// A pipe takes far less than this in one write, and hands it out in pieces.
TEST(FdTransfers, GoOnPastShortWritesAndReads) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);

  Error written;
  std::thread writer([&] {
    written = writeAll(writeEnd.get(), data);
    writeEnd.reset();
  });
  std::string got(data.size() + 10, 'x');
  auto n = readFully(readEnd.get(), got.data(), got.size());
  writer.join();
  EXPECT_FALSE(failed(written)) << written.message;
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, data.size());  // the end of the pipe ends the read
  got.resize(*n);
  EXPECT_TRUE(got == data);
}

TEST(FdTransfers, ReadAtAnOffsetAndReportFailures) {
  char path[] = "/tmp/fd-test-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  ASSERT_FALSE(failed(writeAll(file.get(), "0123456789")));
  char buf[8];
  auto n = readFully(file.get(), buf, sizeof buf, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "6789");
  n = readFully(file.get(), buf, sizeof buf);  // the position is at the end still
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Error e = writeAll(readOnly.get(), "x");
  EXPECT_EQ(e.code, EBADF);
  EXPECT_EQ(e.message.rfind("write: ", 0), 0u) << e.message;
  EXPECT_FALSE(readFully(-1, buf, sizeof buf).ok());
}

}  // namespace
