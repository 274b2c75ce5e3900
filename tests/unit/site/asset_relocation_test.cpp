// Asset relocation: which files are rewritten, what the copies hold, when a
// copy is renewed, and relocations of one tree at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "site/asset_relocation.hpp"
#include "support/temp_tree.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// Gives each test a source tree src_ and a copy tree dst_ under a temporary root; the tests fill
// the source, run relocateAssets and read the copies back. In .js and .css files /assets/ becomes
// /S/5/_assets/, while other files must arrive byte for byte. Modification times decide whether an
// existing copy is renewed, so the test of renewal sets them on both sides before it relocates
// again.
class RelocationTree : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    // The assets directory itself is not made, so a test that writes nothing runs on a missing
    // source.
    fs::create_directories(root_ / "S/5");
    src_ = (root_ / "S/5/assets").string();
    dst_ = (root_ / "S/5/_assets").string();
  }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(src_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // relocate() runs.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void relocate() { relocateAssets(src_, dst_, "/S/5/_assets/"); }
  // Sets a file's modification time to whole seconds plus milliseconds.
  static void setTime(const fs::path& p, time_t seconds, long millis) {
    // The entries are access time and modification time, in nanoseconds: 123 ms becomes 123000000.
    struct timespec times[2] = {{seconds, millis * 1000000}, {seconds, millis * 1000000}};
    // A failed assertion returns from this helper, not from the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  std::string src_, dst_;
};

TEST(AssetKind, OnlyExactLowerCaseJsAndCssAreRewritten) {
  struct Case {
    const char* name;
    bool rewritten;
  } cases[] = {
      {"app.js", true}, {"css/site.css", true},   {"app.JS", false}, {"site.Css", false},  {"a.min.js", true},
      {"js", false},    {"dir.js/readme", false}, {"x.json", false}, {"img/a.png", false}, {".css", true},
  };
  // The ending of the whole path decides: dir.js/readme is not rewritten, and .css is, even with
  // no name before the dot.
  for (const auto& c : cases) EXPECT_EQ(isRewrittenAsset(c.name), c.rewritten) << c.name;
}

TEST_F(RelocationTree, ScriptsAndStyleSheetsRewrittenOtherFilesCopiedByteForByte) {
  // The length 18 (9 bytes up to the NUL, 8 for /assets/, 1 for the last) is needed, or the string
  // would end at the NUL. The /assets/ inside shows that binary files are not rewritten.
  std::string png("\x89PNG\r\n\x1a\n\0/assets/\xff", 18);
  write("css/site.css", "body{background:url(/assets/img/a.png)} /assets/x /ASSETS/y");
  write("img/a.png", png);
  write("app.JS", "load('/assets/x.js')");
  write("main.js", "load('/assets/x.js')");
  write("a/b/c.txt", "deep /assets/");
  relocate();
  EXPECT_EQ(read(fs::path(dst_) / "css/site.css"),
            "body{background:url(/S/5/_assets/img/a.png)} /S/5/_assets/x /ASSETS/y");
  EXPECT_EQ(read(fs::path(dst_) / "img/a.png"), png);
  EXPECT_EQ(read(fs::path(dst_) / "app.JS"), "load('/assets/x.js')");
  EXPECT_EQ(read(fs::path(dst_) / "main.js"), "load('/S/5/_assets/x.js')");
  EXPECT_EQ(read(fs::path(dst_) / "a/b/c.txt"), "deep /assets/");
  // Nothing but the copies: no temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dst_))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dst_).string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/c.txt", "app.JS", "css/site.css", "img/a.png", "main.js"}));
}

TEST_F(RelocationTree, CopyOfTheSameMillisecondIsKeptAnEarlierOneIsRenewed) {
  write("a.txt", "new");
  relocate();
  fs::path source = fs::path(src_) / "a.txt", copy = fs::path(dst_) / "a.txt";
  // The marker differs from the source, so reading it back tells whether the copy was left alone.
  std::ofstream(copy, std::ios::binary) << "marker";
  setTime(source, 1700000000, 123);
  setTime(copy, 1700000000, 123);
  relocate();
  EXPECT_EQ(read(copy), "marker");
  // One millisecond before the source is enough to make the copy stale.
  setTime(copy, 1700000000, 122);
  relocate();
  EXPECT_EQ(read(copy), "new");
}

TEST_F(RelocationTree, MissingTreeLeavesAnEmptyCopyDirectory) {
  relocate();
  ASSERT_TRUE(fs::is_directory(dst_));
  EXPECT_TRUE(fs::is_empty(dst_));
}

TEST_F(RelocationTree, RemovedSourceFileStaysAndLinksAreNotFollowed) {
  write("gone.txt", "old");
  write("kept.txt", "k");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/secret.txt") << "secret";
  fs::create_directory_symlink(root_ / "outside", fs::path(src_) / "linked");
  // Both kinds of link lead outside the source tree; following either would copy the text from
  // there.
  fs::create_symlink(root_ / "outside/secret.txt", fs::path(src_) / "file-link.txt");
  relocate();
  // Removed after the first run, so the second run finds a copy without a source and must keep it.
  fs::remove(fs::path(src_) / "gone.txt");
  relocate();
  EXPECT_EQ(read(fs::path(dst_) / "gone.txt"), "old");
  EXPECT_FALSE(fs::exists(fs::path(dst_) / "linked"));
  EXPECT_FALSE(fs::exists(fs::path(dst_) / "file-link.txt"));
}

TEST_F(RelocationTree, ParallelRelocationsOfOneTreeLeaveWholeCopies) {
  // A megabyte per file gives the threads time to overlap and makes a half-written copy easier to
  // catch.
  std::string big(1 << 20, 'x');
  // Built by appending: g++ 12 at -O3 warns falsely about "f" + std::string.
  auto name = [](int i) { return std::string("f").append(std::to_string(i)).append(".css"); };
  for (int i = 0; i < 8; ++i) write(name(i), big + "/assets/");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back([this] { relocate(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(read(fs::path(dst_) / name(i)), big + "/S/5/_assets/");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dst_)) files += e.is_regular_file();
  // The files in the copy are exactly the eight written, so no thread left a temporary one behind.
  EXPECT_EQ(files, 8u);
}
