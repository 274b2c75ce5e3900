// File access: listings through links, whole-file writes that leave nothing
// half-written, exclusive renames and directory trees.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/service_manager.hpp"
#include "temp_tree.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// Not in an anonymous namespace: the test classes derived from it are not
// either (the unity build would warn about the mismatch).
class FileTree : public TempTree {
 protected:
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FileTree, ListingsSeeThroughLinksAndTellThemApart) {
  write("file.txt", "12345");
  fs::create_directories(root_ / "dir");
  fs::create_symlink("file.txt", root_ / "to-file");
  fs::create_directory_symlink("dir", root_ / "to-dir");
  fs::create_symlink("missing", root_ / "dangling");

  auto listed = listNames(root_.string());
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, names());

  auto entries = listEntries(root_.string());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 5u);
  for (const DirEntry& e : *entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.info.isLink, e.name == "to-file" || e.name == "to-dir" || e.name == "dangling");
    EXPECT_EQ(e.hasInfo, e.name != "dangling");
    if (e.name == "to-file" || e.name == "file.txt") {
      EXPECT_TRUE(e.info.isRegular);
      EXPECT_EQ(e.info.size, 5);
    }
    if (e.name == "to-dir" || e.name == "dir") {
      EXPECT_TRUE(e.info.isDirectory);
    }
  }
  EXPECT_FALSE(listNames(path("nothing")));
  EXPECT_FALSE(listEntries(path("file.txt")));

  EXPECT_TRUE(pathExists(path("file.txt")));
  EXPECT_FALSE(pathExists(path("nothing")));
  EXPECT_FALSE(fileInfo(path("dangling")));
  ASSERT_TRUE(linkInfo(path("dangling")));
  EXPECT_TRUE(linkInfo(path("dangling"))->isLink);
  std::string text;
  EXPECT_TRUE(readFile(path("to-file"), text));
  EXPECT_EQ(text, "12345");
  EXPECT_FALSE(readFile(path("dir"), text));
  FileInfo info;
  EXPECT_LT(openRegularFile(path("dir"), info), 0);
  int fd = openRegularFile(path("to-file"), info);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(info.size, 5);
  ::close(fd);
}

TEST_F(FileTree, WholeWritesReplaceAtOnceAndLeaveNothingOnFailure) {
  write("target", "old");
  EXPECT_TRUE(writeFileWhole(path("target"), std::string("new text"), {.mode = 0600, .exactMode = true}));
  std::string text;
  ASSERT_TRUE(readFile(path("target"), text));
  EXPECT_EQ(text, "new text");
  struct stat st {};
  ASSERT_EQ(::stat(path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A writer that fails keeps the old file and leaves no temporary behind.
  errno = 0;
  EXPECT_FALSE(writeFileWhole(path("target"), {}, [](int) {
    errno = ENOSPC;
    return false;
  }));
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_TRUE(readFile(path("target"), text));
  EXPECT_EQ(text, "new text");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
  // No directory to write into: nothing made.
  EXPECT_FALSE(writeFileWhole(path("no/such/dir/file"), std::string("x")));

  write("source", std::string(200000, 'z'));
  EXPECT_TRUE(copyFileWhole(path("source"), path("copy")));
  ASSERT_TRUE(readFile(path("copy"), text));
  EXPECT_EQ(text, std::string(200000, 'z'));
  EXPECT_FALSE(copyFileWhole(path("absent"), path("copy2")));
  EXPECT_FALSE(pathExists(path("copy2")));
  EXPECT_EQ(names(), (std::vector<std::string>{"copy", "source", "target"}));
}

TEST_F(FileTree, ExclusiveRenameDirectoriesAndTrees) {
  write("a", "A");
  write("b", "B");
  EXPECT_EQ(renameNoReplace(path("a"), path("b")), EEXIST);
  EXPECT_EQ(renameNoReplace(path("a"), path("c")), 0);
  EXPECT_FALSE(pathExists(path("a")));

  std::string error;
  EXPECT_TRUE(makeDirectories(path("x/y/z"), error)) << error;
  EXPECT_TRUE(fileInfo(path("x/y/z"))->isDirectory);
  EXPECT_FALSE(makeDirectories(path("b/under-a-file"), error));
  EXPECT_NE(error.find("mkdir "), std::string::npos);
  EXPECT_FALSE(makeDirectory(path("x")));
  EXPECT_EQ(errno, EEXIST);

  int fd = createNewFile(path("x/y/z/new"), 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_LT(createNewFile(path("x/y/z/new"), 0644), 0);
  removeDirectory(path("x/y/z"));  // not empty: stays
  EXPECT_TRUE(pathExists(path("x/y/z")));
  EXPECT_TRUE(removeTree(path("x"), error)) << error;
  EXPECT_FALSE(pathExists(path("x")));
  EXPECT_TRUE(removeTree(path("x"), error));  // already gone: no error
  EXPECT_TRUE(removeFile(path("b")));
  EXPECT_FALSE(removeFile(path("b")));
}

namespace {

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A datagram socket bound at `name` (a path, or "@" and an abstract name).
int boundDatagramSocket(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  return fd;
}

std::string receive(int fd) {
  char buffer[256];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

// After a burst the freed memory of a thread's arena stays with the process
// until it is handed back; below the threshold nothing happens.
TEST(FreeMemory, ABurstOfSmallBlocksFreedOnAnotherThreadGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has its own allocator";
#else
  std::size_t before = 0, afterFree = 0;
  std::thread([&] {
    // Blocks far below the mmap threshold, so they stay in the arena.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 64 * 1024; ++i) {
      blocks.emplace_back(new char[1024]);
      blocks.back()[0] = static_cast<char>(i);  // touched: resident
    }
    // Keep the last one, so the arena's top cannot simply shrink.
    auto last = std::move(blocks.back());
    blocks.pop_back();
    before = residentBytes();
    blocks.clear();
    afterFree = residentBytes();
    EXPECT_FALSE(releaseFreeMemory(std::size_t{1} << 40));
    EXPECT_TRUE(releaseFreeMemory(1024 * 1024));
    std::size_t afterRelease = residentBytes();
    EXPECT_LT(afterRelease + 32 * 1024 * 1024, afterFree) << "before " << before << " after free " << afterFree;
  }).join();
#endif
}

// A large request body read into a growing string: the first one's blocks
// are mapped apart, and freeing them makes glibc raise its thresholds; the
// second one grows in the thread's arena and, once freed, would stay at the
// arena's end, where releaseFreeMemory cannot reach. With the thresholds set
// that end goes back.
TEST(FreeMemory, TheEndOfAThreadsArenaGoesBackAfterLargeBodies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has its own allocator";
#else
  boundFreeMemoryKept();
  std::thread([] {
    std::size_t atPeak = 0;
    for (int body = 0; body < 2; ++body) {
      std::string text;
      for (int i = 0; i < 16 * 1024; ++i) text.append(1024, 'x');
      atPeak = std::max(atPeak, residentBytes());
    }
    releaseFreeMemory(1024 * 1024);
    std::size_t after = residentBytes();
    EXPECT_LT(after + 8 * 1024 * 1024, atPeak) << "at the peak " << atPeak << " after " << after;
  }).join();
#endif
}

// Records taken among other, short-lived memory lie side by side, so that
// freeing that memory leaves whole pages free; each block goes once its
// last record is given back, on whichever thread.
TEST(PackedRecords, TakenAmongOtherMemoryTheyShareFewPagesAndAllGoBack) {
  constexpr std::size_t kRecords = 200, kRecordSize = 168;
  std::size_t before = packedRecordsInUse();
  std::vector<void*> records;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> shortLived;
    for (std::size_t i = 0; i < kRecords; ++i) {
      records.push_back(takePackedRecord(kRecordSize));
      std::memset(records.back(), 0xab, kRecordSize);  // the whole record is usable
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(records.back()) % alignof(std::max_align_t), 0u);
      shortLived.emplace_back(new char[4096]);
    }
  }).join();
  EXPECT_EQ(packedRecordsInUse(), before + kRecords);
  std::vector<std::uintptr_t> pages;
  for (void* r : records) pages.push_back(reinterpret_cast<std::uintptr_t>(r) / 4096);
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  // 200 records of 168 bytes fill 9 pages; a few more for the blocks' edges.
  EXPECT_LE(pages.size(), 16u);
  // Given back on this thread, after their thread ended (the sanitizer
  // build reports a block that is never freed).
  for (void* r : records) givePackedRecord(r);
  EXPECT_EQ(packedRecordsInUse(), before);
}

TEST_F(FileTree, NotifySocketGetsOneDatagramPerState) {
  const std::string pathName = path("notify.sock");
  const std::string abstractName = "@ostrivo-unit-" + std::to_string(::getpid());
  for (const std::string& name : {pathName, abstractName}) {
    int fd = boundDatagramSocket(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(notifyServiceManager("READY=1"), "");
    EXPECT_EQ(notifyServiceManager("MAINPID=42"), "");
    EXPECT_EQ(receive(fd), "READY=1") << name;
    EXPECT_EQ(receive(fd), "MAINPID=42") << name;
    ::close(fd);
  }
  // Nobody listens there (any more): the error names the socket.
  ::setenv("NOTIFY_SOCKET", path("gone.sock").c_str(), 1);
  EXPECT_NE(notifyServiceManager("READY=1").find("gone.sock"), std::string::npos);
  // Not set: nothing to do, no error.
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notifyServiceManager("READY=1"), "");
  // Malformed: reported by the first call only.
  ::setenv("NOTIFY_SOCKET", "relative.sock", 1);
  EXPECT_NE(notifyServiceManager("READY=1").find("not an absolute socket path"), std::string::npos);
  EXPECT_EQ(notifyServiceManager("STOPPING=1"), "");
  ::unsetenv("NOTIFY_SOCKET");
}

// The owner of a descriptor, watched through pipes: the reading end sees
// the end of the data exactly when the last writing end is closed.
#include <fcntl.h>

#include "platform/unique_fd.hpp"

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
