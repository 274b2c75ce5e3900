// The keys of the content snapshot: the lexical form of a path.
#include <gtest/gtest.h>

#include <string>

#include "platform/content_keys.hpp"

using namespace ostrivo;

// Checks that snapshotKey tidies a path by its text alone: "." segments and spare slashes go, a
// leading slash stays, and "./" becomes ".".
TEST(SnapshotKey, TheLexicalForm) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {{"pub/1/title_en.txt", "pub/1/title_en.txt"}, {"./pub//1/", "pub/1"}, {".", "."}, {"./", "."},
               {"/tmp/x/./y", "/tmp/x/y"},                   {"/", "/"},             {"a/./b", "a/b"}};
  for (const Case& c : cases) {
    std::string key;
    EXPECT_TRUE(snapshotKey(c.path, key)) << c.path;
    EXPECT_EQ(key, c.key) << c.path;
  }
  std::string key;
  // If pub were a symlink, ".." would mean its target's parent, which the text cannot tell.
  EXPECT_FALSE(snapshotKey("pub/../etc", key));
  EXPECT_FALSE(snapshotKey("", key));
}
