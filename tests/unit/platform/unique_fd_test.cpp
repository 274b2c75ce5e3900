// The owner of a descriptor, watched through pipes: the reading end sees
// the end of the data exactly when the last writing end is closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

using namespace ostrivo;

namespace {

struct TestPipe {
  int read = -1, write = -1;
  TestPipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read = ends[0];
    write = ends[1];
  }
  ~TestPipe() { ::close(read); }
  // True when the writing end is closed (nothing was written).
  bool writerClosed() const {
    char byte;
    return ::read(read, &byte, 1) == 0;
  }
};

}  // namespace

TEST(UniqueFd, ClosesOnceWhenItsOwnerEnds) {
  {
    TestPipe pipe;
    { UniqueFd fd(pipe.write); }
    EXPECT_TRUE(pipe.writerClosed()) << "closed at the end of its owner";
  }
  {
    TestPipe pipe;
    UniqueFd first(pipe.write);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), pipe.write);
    { UniqueFd gone(std::move(first)); }
    EXPECT_FALSE(pipe.writerClosed()) << "a moved-from owner closes nothing";
    second.reset();
    EXPECT_TRUE(pipe.writerClosed());
    second.reset();  // nothing held: nothing closed
  }
  {
    TestPipe kept, replaced;
    UniqueFd target(replaced.write);
    target = UniqueFd(kept.write);
    EXPECT_TRUE(replaced.writerClosed()) << "taking another closes the one held";
    EXPECT_FALSE(kept.writerClosed());
    target.reset(kept.write);  // the same one again: kept open
    EXPECT_FALSE(kept.writerClosed());
    UniqueFd& same = target;
    target = std::move(same);
    EXPECT_FALSE(kept.writerClosed()) << "moving onto itself";
    EXPECT_EQ(target.get(), kept.write);
  }
  {
    TestPipe pipe;
    int raw = -1;
    {
      UniqueFd fd(pipe.write);
      raw = fd.release();
      EXPECT_FALSE(fd);
    }
    EXPECT_EQ(raw, pipe.write);
    EXPECT_FALSE(pipe.writerClosed()) << "released: the caller owns it";
    ::close(raw);
  }
}

TEST(UniqueFd, ClosingKeepsErrnoUnlessCloseIsAskedForItsResult) {
  TestPipe pipe;
  errno = ENOENT;
  { UniqueFd fd(pipe.write); }
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(pipe.writerClosed());

  TestPipe other;
  UniqueFd fd(other.write);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_TRUE(other.writerClosed());
  EXPECT_EQ(fd.close(), 0) << "nothing held: nothing to report";

  // A number no descriptor has (far above any open-file limit here).
  UniqueFd bad(1 << 30);
  errno = 0;
  EXPECT_EQ(bad.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(bad);
}
