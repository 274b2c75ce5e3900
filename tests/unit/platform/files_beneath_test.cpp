// The writers stay beneath the working directory: no write, rename or
// removal goes through a link that leaves it, whether the kernel resolves
// the path (openat2) or the component walk does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_tree.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// root/wd is the working directory, wd/site a site tree in it; root/outside
// lies beside it. The links that leave are planted in the site tree.
class WritesBeneath : public TempTree, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    wd_ = root_ / "wd";
    outside_ = root_ / "outside";
    const fs::path site = wd_ / "site";
    fs::create_directories(site / "inside" / "sub");
    fs::create_directories(outside_ / "victim-dir");
    std::ofstream(outside_ / "victim") << "outside";
    std::ofstream(outside_ / "victim-dir" / "kept") << "outside";
    std::ofstream(wd_ / "mine") << "mine";
    fs::create_directory_symlink("../../outside", site / "away");        // leaves through ".."
    fs::create_directory_symlink(outside_, site / "absolute");           // leaves by an absolute target
    fs::create_directory_symlink("inside/sub", site / "staying");         // stays inside
    fs::create_directory_symlink("../elsewhere", site / "next-door");     // to another tree of wd
    fs::create_directories(wd_ / "elsewhere");
    fs::create_symlink("../../outside/victim", site / "file-link");      // the last element is a link
    fs::create_directories(site / "tree");
    fs::create_directory_symlink("../../../outside/victim-dir", site / "tree" / "inner-link");
    // The operator's own link at the top: a shared directory.
    fs::create_directories(outside_ / "shared" / "in");
    fs::create_directory_symlink(outside_ / "shared", wd_ / "shared");
    fs::create_directory_symlink(outside_, outside_ / "shared" / "in" / "up");  // leaves the share
    old_ = fs::current_path();
    fs::current_path(wd_);
    resolveWritesByWalkOnly(GetParam());
    reportRefusedWrites([this](const std::string& path) { reported_.push_back(path); });
  }
  void TearDown() override {
    reportRefusedWrites(nullptr);
    resolveWritesByWalkOnly(false);
    fs::current_path(old_);
    TempTree::TearDown();
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(contentOf(outside_ / "victim"), "outside");
    EXPECT_EQ(contentOf(outside_ / "victim-dir" / "kept"), "outside");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"shared", "victim", "victim-dir"}));
  }

  fs::path wd_, outside_, old_;
  std::vector<std::string> reported_;
};

TEST_P(WritesBeneath, NoWriterGoesThroughALinkThatLeaves) {
  // Each writer, aimed through each link out of the tree.
  struct Case {
    const char* what;
    std::function<bool(const std::string& dir)> write;
  };
  const Case cases[] = {
      {"whole write", [](const std::string& d) { return writeFileWhole(d + "/new.txt", std::string("x")); }},
      {"overwrite", [](const std::string& d) { return writeFileWhole(d + "/victim", std::string("x")); }},
      {"copy", [](const std::string& d) { return copyFileWhole("mine", d + "/copy.txt"); }},
      {"new file",
       [](const std::string& d) {
         int fd = createNewFile(d + "/created", 0644);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       }},
      {"directory", [](const std::string& d) { return makeDirectory(d + "/made"); }},
      {"directories",
       [](const std::string& d) {
         std::string error;
         return makeDirectories(d + "/a/b", error);
       }},
      {"rename", [](const std::string& d) { return renameNoReplace("mine", d + "/moved") == 0; }},
      {"remove file", [](const std::string& d) { return removeFile(d + "/victim"); }},
      {"remove tree",
       [](const std::string& d) {
         std::string error;
         return removeTree(d + "/victim-dir", error) && !fs::exists(fs::path(d) / "victim-dir");
       }},
  };
  for (const char* link : {"site/away", "site/absolute", "./site/away/.", "site/inside/../away", "shared/in/up"}) {
    for (const Case& c : cases) {
      errno = 0;
      EXPECT_FALSE(c.write(link)) << c.what << " through " << link;
      // Refused as leaving, or (a "." or ".." as the element to make) as no name.
      EXPECT_TRUE(errno == EXDEV || errno == EINVAL) << c.what << " through " << link << ": " << errno;
    }
  }
  expectOutsideUntouched();
  // Each refused path told once, by its path.
  std::vector<std::string> told = reported_;
  std::sort(told.begin(), told.end());
  EXPECT_EQ(std::unique(told.begin(), told.end()), told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), "site/away/new.txt"), told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), "site/absolute/victim-dir"), told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), "shared/in/up/victim"), told.end());
  EXPECT_EQ(contentOf(wd_ / "mine"), "mine");
  // A refused path is told once.
  reported_.clear();
  EXPECT_FALSE(writeFileWhole("site/away/new.txt", std::string("x")));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(reported_.empty());
}

TEST_P(WritesBeneath, ALinkAtTheLastElementIsReplacedOrRemovedNeverFollowed) {
  EXPECT_TRUE(writeFileWhole("site/file-link", std::string("replaced")));
  EXPECT_FALSE(fs::is_symlink(wd_ / "site" / "file-link"));
  EXPECT_EQ(contentOf(wd_ / "site" / "file-link"), "replaced");
  std::string error;
  EXPECT_TRUE(removeTree("site/tree", error)) << error;
  EXPECT_FALSE(fs::exists(wd_ / "site" / "tree"));
  expectOutsideUntouched();
  EXPECT_TRUE(reported_.empty());
}

TEST_P(WritesBeneath, ALinkThatStaysInsideIsFollowedByTheKernelOnly) {
  for (const char* path : {"site/staying/file", "site/next-door/file"}) {
    bool written = writeFileWhole(path, std::string("inside"));
    if (GetParam()) {
      // The walk follows no link at all.
      EXPECT_FALSE(written) << path;
      EXPECT_EQ(errno, EXDEV) << path;
    } else {
      EXPECT_TRUE(written) << path;
      EXPECT_EQ(contentOf(wd_ / path), "inside") << path;
    }
  }
  EXPECT_TRUE(writeFileWhole("site/inside/sub/plain", std::string("plain")));
  EXPECT_EQ(contentOf(wd_ / "site" / "inside" / "sub" / "plain"), "plain");
}

TEST_P(WritesBeneath, TheOperatorsLinkAtTheTopIsFollowed) {
  // A shared upload/ or cert/: written beneath where the link leads.
  EXPECT_TRUE(writeFileWhole("shared/in/file", std::string("shared")));
  EXPECT_EQ(contentOf(outside_ / "shared" / "in" / "file"), "shared");
  EXPECT_TRUE(makeDirectory("./shared/made"));
  EXPECT_TRUE(fs::is_directory(outside_ / "shared" / "made"));
  EXPECT_EQ(renameNoReplace("mine", "shared/mine"), 0);
  EXPECT_EQ(contentOf(outside_ / "shared" / "mine"), "mine");
  EXPECT_TRUE(reported_.empty());
}

INSTANTIATE_TEST_SUITE_P(Resolvers, WritesBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
