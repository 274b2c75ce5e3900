// File access: listings through links, whole-file writes that leave nothing
// half-written, exclusive renames and directory trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/file_tree.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// Runs the file functions against real entries under root_ and checks both what they return and
// what is left on disk. Within a test, later checks build on the entries earlier steps left, so
// the order of statements matters. Failure comes back in several forms: an empty result, false, a
// negative descriptor, an error number, or text in an error string.
TEST_F(FileTree, ListingsSeeThroughLinksAndTellThemApart) {
  write("file.txt", "12345");
  fs::create_directories(root_ / "dir");
  fs::create_symlink("file.txt", root_ / "to-file");
  fs::create_directory_symlink("dir", root_ / "to-dir");
  fs::create_symlink("missing", root_ / "dangling");

  auto listed = listNames(root_.string());
  ASSERT_TRUE(listed);
  // The listing's order is not relied on; both sides are compared sorted.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, names());

  auto entries = listEntries(root_.string());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 5u);
  for (const DirEntry& e : *entries) {
    SCOPED_TRACE(e.name);
    // isLink describes the entry itself, while type and size come from the target: to-file is a
    // link, yet regular with size 5. For dangling, isLink holds even though hasInfo is false.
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
  // fileInfo follows the link and finds no target; linkInfo looks at the link itself.
  EXPECT_FALSE(fileInfo(path("dangling")));
  ASSERT_TRUE(linkInfo(path("dangling")));
  EXPECT_TRUE(linkInfo(path("dangling"))->isLink);
  std::string text;
  EXPECT_TRUE(readFile(path("to-file"), text));
  EXPECT_EQ(text, "12345");
  EXPECT_FALSE(readFile(path("dir"), text));
  FileInfo info;
  // A plain read-only open of a directory succeeds on Linux, so this refusal needs a check of the
  // type.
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
  // The writer's errno has to survive the cleanup that follows its failure.
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_TRUE(readFile(path("target"), text));
  EXPECT_EQ(text, "new text");
  // A temporary left beside the target would show up here as a second name.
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
  // The result is the error number itself, 0 meaning success. The refused rename must leave a in
  // place, since the next one moves it.
  EXPECT_EQ(renameNoReplace(path("a"), path("b")), EEXIST);
  EXPECT_EQ(renameNoReplace(path("a"), path("c")), 0);
  EXPECT_FALSE(pathExists(path("a")));

  std::string error;
  EXPECT_TRUE(makeDirectories(path("x/y/z"), error)) << error;
  EXPECT_TRUE(fileInfo(path("x/y/z"))->isDirectory);
  // b is still a regular file, so no directory can be made beneath it.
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
  // x still holds y/z/new, so the removal has to descend.
  EXPECT_TRUE(removeTree(path("x"), error)) << error;
  EXPECT_FALSE(pathExists(path("x")));
  EXPECT_TRUE(removeTree(path("x"), error));  // already gone: no error
  EXPECT_TRUE(removeFile(path("b")));
  // Unlike removeTree, removeFile reports a missing path as a failure.
  EXPECT_FALSE(removeFile(path("b")));
}
