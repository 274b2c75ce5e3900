// The content snapshot: after every kind of change to the tree, each answer
// equals what the disk says; the memory bound holds on a larger tree; a tree
// without watches is read from the disk; readers on several threads never
// see a write older than one that had returned before they began; an answer
// written from a held file keeps its bytes when the snapshot lets go of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/body_range.hpp"
#include "platform/content_snapshot.hpp"
#include "platform/files.hpp"
#include "support/answer_of.hpp"
#include "support/temp_tree.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// The snapshot's answer, or the disk's where it cannot answer (as the file
// access functions do).
std::optional<std::string> textThrough(ContentSnapshot& snapshot, const std::string& path) {
  if (auto held = snapshot.content(path)) return *held;
  std::string text;
  if (!readFile(path, text, ContentAccess::Disk)) return std::nullopt;
  return text;
}
std::optional<std::vector<std::string>> namesThrough(ContentSnapshot& snapshot, const std::string& dir) {
  if (auto held = snapshot.names(dir)) return *held;
  return listNames(dir, ContentAccess::Disk);
}

class SnapshotTree : public TempTree {
 protected:
  std::string at(const std::string& rel) const { return (root_ / "tree" / rel).string(); }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  void SetUp() override {
    TempTree::SetUp();
    put("site/corp_en.txt", "Corp");
    put("site/conf.yaml", "home: 1\n");
    put("site/1/title_en.txt", "One");
    put("site/1/on_navbar.txt", "");
    put("site/2/title_en.txt", "Two");
    put("site/2/0/text_en.txt", "part text");
    put("site/downloads/NO_USED_FILE.TXT", "");
    put("elsewhere/3/title_en.txt", "Three, elsewhere");
    put("elsewhere/4/title_en.txt", "Four, elsewhere");
    fs::create_directory_symlink("../elsewhere/3", at("site/3"));
  }

  // Every path the tree has now or had before, and some that never were.
  std::set<std::string> pathsToCompare() {
    std::set<std::string> paths = seen_;
    paths.insert(at("site/9/title_en.txt"));
    paths.insert(at("site/1/on_https.txt"));
    for (auto it = fs::recursive_directory_iterator(root_ / "tree", fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it)
      paths.insert(it->path().string());
    paths.insert(at("site"));
    seen_ = paths;
    return paths;
  }

  // The snapshot's answers against the disk's, for every path.
  void expectSameAsDisk(ContentSnapshot& snapshot, const std::string& when) {
    SCOPED_TRACE(when);
    for (const std::string& path : pathsToCompare()) {
      SCOPED_TRACE(path);
      auto followed = fileInfo(path, ContentAccess::Disk);
      auto own = linkInfo(path, ContentAccess::Disk);
      if (auto held = snapshot.lookup(path)) {
        ASSERT_EQ(held->followed.has_value(), followed.has_value());
        ASSERT_EQ(held->own.has_value(), own.has_value());
        if (followed) {
          EXPECT_EQ(held->followed->isDirectory, followed->isDirectory);
          EXPECT_EQ(held->followed->size, followed->size);
          EXPECT_EQ(held->followed->modifiedNs, followed->modifiedNs);
        }
        if (own) {
          EXPECT_EQ(held->own->isLink, own->isLink);
        }
      }
      std::string text;
      bool readable = readFile(path, text, ContentAccess::Disk);
      if (auto held = snapshot.content(path)) {
        ASSERT_EQ(held->has_value(), readable);
        if (readable) {
          EXPECT_EQ(**held, text);
        }
      }
      auto listed = listNames(path, ContentAccess::Disk);
      if (auto held = snapshot.names(path)) {
        ASSERT_EQ(held->has_value(), listed.has_value());
        if (listed) {
          std::multiset<std::string> a((*held)->begin(), (*held)->end()), b(listed->begin(), listed->end());
          EXPECT_EQ(a, b);
        }
      }
    }
  }

  std::set<std::string> seen_;
};

TEST_F(SnapshotTree, EveryKindOfChangeShowsAtTheNextRead) {
  ContentSnapshot snapshot(64 << 20);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot.whyNotServed(at("site")), "");
  struct Change {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"write in place", [&] { put("site/1/title_en.txt", "One, edited"); }},
      {"write in place, same size", [&] { put("site/1/title_en.txt", "One, EDITED"); }},
      {"new file renamed over the old one",
       [&] {
         put("site/1/.title.tmp", "One, renamed over");
         fs::rename(at("site/1/.title.tmp"), at("site/1/title_en.txt"));
       }},
      {"section directory created", [&] { put("site/9/title_en.txt", "Nine"); }},
      {"section directory removed", [&] { fs::remove_all(at("site/9")); }},
      {"marker file created", [&] { put("site/1/on_https.txt", ""); }},
      {"marker file removed", [&] { fs::remove(at("site/1/on_https.txt")); }},
      {"directory replaced by a link",
       [&] {
         fs::rename(at("site/2"), at("elsewhere/2-old"));
         fs::create_directory_symlink("../elsewhere/4", at("site/2"));
       }},
      {"link replaced by the directory again",
       [&] {
         fs::remove(at("site/2"));
         fs::rename(at("elsewhere/2-old"), at("site/2"));
       }},
      {"section renamed", [&] { fs::rename(at("site/2"), at("site/5")); }},
      {"section renamed back", [&] { fs::rename(at("site/5"), at("site/2")); }},
      {"file in a link's target edited", [&] { put("elsewhere/3/title_en.txt", "Three, edited elsewhere"); }},
      {"link's target moved away and another put in its place",
       [&] {
         fs::rename(at("elsewhere/3"), at("elsewhere/3-moved"));
         put("elsewhere/3/title_en.txt", "A new three");
       }},
      {"the directory above a link's target renamed",
       [&] {
         fs::rename(at("elsewhere"), at("elsewhere-old"));
         fs::create_directories(at("elsewhere/3"));
         put("elsewhere/3/title_en.txt", "Three under a new parent");
       }},
      {"download directory's marker touched",
       [&] {
         struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         ::utimensat(AT_FDCWD, at("site/downloads/NO_USED_FILE.TXT").c_str(), times, 0);
       }},
      {"file moved out of the tree", [&] { fs::rename(at("site/corp_en.txt"), (root_ / "corp_en.txt").string()); }},
      {"file moved into the tree", [&] { fs::rename((root_ / "corp_en.txt").string(), at("site/corp_en.txt")); }},
      {"site conf edited", [&] { put("site/conf.yaml", "home: 2\nstyle: 1\n"); }},
      {"file replaced by a directory",
       [&] {
         fs::remove(at("site/1/on_navbar.txt"));
         put("site/1/on_navbar.txt/inner.txt", "inner");
       }},
      {"subtree removed and made again with other contents",
       [&] {
         fs::remove_all(at("site/1"));
         put("site/1/title_en.txt", "One, again");
       }},
  };
  expectSameAsDisk(snapshot, "start");
  for (const Change& change : changes) {
    expectSameAsDisk(snapshot, std::string("before: ") + change.name);  // everything held
    change.apply();
    expectSameAsDisk(snapshot, change.name);
  }
}

TEST_F(SnapshotTree, OwnWritesShowWithinOneRequestsReads) {
  ASSERT_EQ(configureContentSnapshot(true, 1 << 20), "");
  {
    ContentReadScope request;
    std::string text;
    ASSERT_TRUE(readFile(at("site/1/title_en.txt"), text));
    EXPECT_EQ(text, "One");
    ASSERT_TRUE(writeFileWhole(at("site/1/title_en.txt"), "One, written by us"));
    ASSERT_TRUE(readFile(at("site/1/title_en.txt"), text));
    EXPECT_EQ(text, "One, written by us");
    int fd = createNewFile(at("site/1/en.txt"), 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(pathExists(at("site/1/en.txt")));
    ASSERT_TRUE(writeAll(fd, "list", 4));
    ::close(fd);
    ASSERT_TRUE(readFile(at("site/1/en.txt"), text));
    EXPECT_EQ(text, "list");
    // A negative answer from memory gives the disk's reason, as the disk does.
    for (int time = 0; time < 2; ++time) {
      errno = 0;
      EXPECT_FALSE(fileInfo(at("site/none/x")));
      EXPECT_EQ(errno, ENOENT);
      errno = 0;
      EXPECT_FALSE(listNames(at("site/1/title_en.txt")));
      EXPECT_EQ(errno, ENOTDIR);
    }
  }
  configureContentSnapshot(false, 0);
}

// Requests given the stamp of the read that brought them: an edit made
// before that read shows, whether the request takes the notifications itself
// (no drain began after the stamp) or a drain for another request, begun
// after the stamp, took them already.
TEST_F(SnapshotTree, AnEditBeforeARequestsArrivalShowsWithOrWithoutADrainOfItsOwn) {
  ASSERT_EQ(configureContentSnapshot(true, 1 << 20), "");
  auto readInRequest = [&](std::uint64_t arrival) {
    ContentArrivalScope arrived(arrival);
    ContentReadScope request;
    std::string text;
    EXPECT_TRUE(readFile(at("site/1/title_en.txt"), text));
    return text;
  };
  EXPECT_EQ(readInRequest(contentArrivalStamp()), "One");  // now held
  for (int round = 0; round < 3; ++round) {
    std::string edited = "One, edit " + std::to_string(round);
    put("site/1/title_en.txt", edited);
    std::uint64_t arrival = contentArrivalStamp();
    // The last drain began before this arrival: the request drains.
    EXPECT_EQ(readInRequest(arrival), edited);
    // The one before served another request, drained after the arrival.
    put("site/1/title_en.txt", edited + ", again");
    arrival = contentArrivalStamp();
    EXPECT_EQ(readInRequest(0), edited + ", again");
    EXPECT_EQ(readInRequest(arrival), edited + ", again");
  }
  configureContentSnapshot(false, 0);
}

// A page's change stream compares with the stamp taken after its render: the
// render's own writes (download lists) and their notifications do not count
// as a change, an edit made afterwards does.
TEST_F(SnapshotTree, AStampAfterARequestLeavesItsOwnWritesOut) {
  ASSERT_EQ(configureContentSnapshot(true, 1 << 20), "");
  std::optional<ContentStamp> read, afterWrites;
  {
    ContentReadScope request;
    std::string text;
    ASSERT_TRUE(readFile(at("site/1/title_en.txt"), text));
    ASSERT_TRUE(writeFileWhole(at("site/1/title_en.txt"), "One, written by us"));
    ASSERT_TRUE(readFile(at("site/1/title_en.txt"), text));
    read = contentReadStamp();
    afterWrites = contentStampAfterRequest();
  }
  ASSERT_TRUE(read && afterWrites);
  {
    ContentReadScope later;
    EXPECT_FALSE(contentStampCurrent(*read));
    EXPECT_TRUE(contentStampCurrent(*afterWrites));
  }
  put("site/1/title_en.txt", "One, edited by the author");
  {
    ContentReadScope later;
    EXPECT_FALSE(contentStampCurrent(*afterWrites));
  }
  configureContentSnapshot(false, 0);
}

// A change stream waits until the page's trees are quiet: every
// notification counts, also a second write of a file whose held entry the
// first write had dropped already.
TEST_F(SnapshotTree, EveryNotificationMarksItsTreeChanged) {
  // Read by a path relative to the tree, as the server reads its working
  // directory: an absolute path's tree is "/", which every other program's
  // file under the temporary directory changes as well.
  struct InDirectory {
    fs::path before = fs::current_path();
    explicit InDirectory(const fs::path& dir) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(before); }
  } inTree(root_ / "tree");
  ASSERT_EQ(configureContentSnapshot(true, 1 << 20), "");
  std::optional<ContentStamp> stamp;
  {
    ContentReadScope request;
    std::string text;
    ASSERT_TRUE(readFile("site/1/title_en.txt", text));
    stamp = contentReadStamp();
  }
  ASSERT_TRUE(stamp);
  auto lastChange = [&] {
    ContentReadScope later;
    return contentLastChange(*stamp);
  };
  EXPECT_FALSE(lastChange());
  put("site/1/title_en.txt", "first");
  auto first = lastChange();
  ASSERT_TRUE(first);
  put("site/1/title_en.txt", "second");
  auto second = lastChange();
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  configureContentSnapshot(false, 0);
}

TEST_F(SnapshotTree, MemoryStaysUnderTheBoundOnALargerTree) {
  constexpr std::size_t kBound = 256 << 10;
  for (int dir = 0; dir < 20; ++dir)
    for (int file = 0; file < 100; ++file)
      put("big/" + std::to_string(dir) + "/" + std::to_string(file) + ".txt", std::string(400, 'a' + file % 26));
  ContentSnapshot snapshot(kBound);
  std::size_t read = 0;
  for (int round = 0; round < 2; ++round)
    for (int dir = 0; dir < 20; ++dir) {
      ASSERT_TRUE(namesThrough(snapshot, at("big/" + std::to_string(dir))));
      for (int file = 0; file < 100; ++file) {
        auto text = textThrough(snapshot, at("big/" + std::to_string(dir) + "/" + std::to_string(file) + ".txt"));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, std::string(400, 'a' + file % 26));
        read += text->size();
        EXPECT_LE(snapshot.memoryUsed(), kBound);
      }
    }
  EXPECT_GT(read, 2 * kBound);  // the tree is larger than the bound
  EXPECT_GT(snapshot.memoryUsed(), kBound / 2);  // and the bound is used
}

TEST_F(SnapshotTree, WithoutWatchesEveryReadGoesToTheDisk) {
  ContentSnapshot snapshot(1 << 20, 0);
  EXPECT_NE(snapshot.whyNotServed(at("site")), "");
  EXPECT_FALSE(snapshot.lookup(at("site/1/title_en.txt")));
  EXPECT_FALSE(snapshot.content(at("site/1/title_en.txt")));
  EXPECT_FALSE(snapshot.names(at("site/1")));
  EXPECT_EQ(snapshot.memoryUsed(), 0u);
}

TEST_F(SnapshotTree, AQueueOverflowDropsEverything) {
  ContentSnapshot snapshot(1 << 20);
  ASSERT_TRUE(textThrough(snapshot, at("site/1/title_en.txt")));
  ASSERT_TRUE(namesThrough(snapshot, at("site/1")));
  ASSERT_GT(snapshot.memoryUsed(), 0u);
  // More notifications than the kernel queues (16384 by default), then the
  // one change that matters, lost with the overflow.
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0);
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // Two names in turn: the kernel merges a notification equal to the last one.
  std::string touched[2] = {at("site/1/on_navbar.txt"), at("site/1/title_en.txt")};
  for (int i = 0; i <= queued; ++i) ::utimensat(AT_FDCWD, touched[i % 2].c_str(), times, 0);
  put("site/1/title_en.txt", "changed after the overflow");
  EXPECT_EQ(textThrough(snapshot, at("site/1/title_en.txt")), "changed after the overflow");
  expectSameAsDisk(snapshot, "after the overflow");
}

TEST_F(SnapshotTree, ReadersOnSeveralThreadsNeverSeeAnOlderWrite) {
  ContentSnapshot snapshot(1 << 20);
  std::atomic<int> written{0};
  std::atomic<bool> stale{false};
  std::atomic<bool> done{false};
  put("site/1/v0", "");
  put("site/1/title_en.txt", "0");
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        int before = written.load();
        auto text = textThrough(snapshot, at("site/1/title_en.txt"));
        auto names = namesThrough(snapshot, at("site/1"));
        // Written in place, the file is empty for a moment: a state of the disk.
        if (!text || (!text->empty() && std::stoi(*text) < before)) {
          ADD_FAILURE() << "text " << text.value_or("(none)") << " after " << before;
          stale = true;
        }
        if (!names) {
          stale = true;
        } else {
          int newest = -1;
          for (const std::string& name : *names)
            if (name[0] == 'v') newest = std::max(newest, std::stoi(name.substr(1)));
          if (newest < before) {
            ADD_FAILURE() << "listing up to v" << newest << " after " << before;
            stale = true;
          }
        }
      }
    });
  for (int v = 1; v <= 400 && !stale; ++v) {
    if (v % 2) {
      put("site/1/title_en.txt", std::to_string(v));
    } else {
      put("site/1/.next", std::to_string(v));
      fs::rename(at("site/1/.next"), at("site/1/title_en.txt"));
    }
    // Only added: a listing read during a rename may miss both names.
    put("site/1/v" + std::to_string(v), "");
    written = v;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(stale);
}

// A name with a number in it.
std::string numbered(const char* format, int number) {
  char text[64];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

TEST_F(SnapshotTree, ADirectoryReplacedByALinkAndBackUnderConcurrentReaders) {
  ContentSnapshot snapshot(1 << 20);
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> staleSeen{-1};
  put("site/6/title_en.txt", "D0");
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        int before = written.load();
        auto text = textThrough(snapshot, at("site/6/title_en.txt"));
        if (text && text->size() > 1 && std::atoi(text->c_str() + 1) < before) {
          ADD_FAILURE() << *text << " after " << before;
          staleSeen = before;
        }
      }
    });
  for (int v = 1; v <= 300 && staleSeen < 0; ++v) {
    if (v % 2) {
      fs::rename(at("site/6"), at(numbered("elsewhere/old%d", v)));
      put(numbered("elsewhere/%d/title_en.txt", 1000 + v), numbered("L%d", v));
      fs::create_directory_symlink(numbered("../elsewhere/%d", 1000 + v), at("site/6"));
    } else {
      // The new title before the directory comes back: it must never show
      // an older one.
      put(numbered("elsewhere/old%d/title_en.txt", v - 1), numbered("D%d", v));
      fs::remove(at("site/6"));
      fs::rename(at(numbered("elsewhere/old%d", v - 1)), at("site/6"));
    }
    written = v;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(staleSeen, -1);
}

// Bytes unlike those of any other file here, so that a body written from
// freed or reused memory cannot pass for them.
std::string patterned(char tag, std::size_t size) {
  std::string text(size, tag);
  for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('0' + i % 10);
  return text;
}

TEST_F(SnapshotTree, AnAnswerWrittenFromAHeldFileKeepsItsBytesWhenTheEntryGoes) {
  static constexpr std::size_t kBound = 1 << 20;  // holds files up to 128 KiB
  struct Case {
    const char* name;
    // Makes the snapshot let go of site/held.bin.
    std::function<void(ContentSnapshot&)> letGo;
  } cases[] = {
      {"replaced on the disk", [this](ContentSnapshot&) { put("site/held.bin", patterned('n', 90 << 10)); }},
      {"renamed over",
       [this](ContentSnapshot&) {
         put("site/held.next", patterned('n', 90 << 10));
         fs::rename(at("site/held.next"), at("site/held.bin"));
       }},
      {"removed", [this](ContentSnapshot&) { fs::remove(at("site/held.bin")); }},
      {"pushed out by the memory bound",
       [this](ContentSnapshot& snapshot) {
         for (int i = 0; i < 16; ++i) {
           put("site/other" + std::to_string(i), patterned('o', 100 << 10));
           ASSERT_TRUE(snapshot.smallFile(at("site/other" + std::to_string(i)), 128 << 10));
         }
         EXPECT_LE(snapshot.memoryUsed(), kBound);
       }},
      {"changed by the server itself",
       [this](ContentSnapshot& snapshot) { snapshot.changedByUs(at("site/held.bin")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentSnapshot snapshot(kBound);
    const std::string old = patterned('h', 100 << 10);
    put("site/held.bin", old);
    auto held = snapshot.smallFile(at("site/held.bin"), 128 << 10);
    ASSERT_TRUE(held);
    ASSERT_EQ(*held->content, old);
    BodyRange whole(held->content, 0, old.size());
    BodyRange range(held->content, 1000, 5000);
    const std::string* before = held->content.get();
    held.reset();  // only the answers hold the bytes now

    c.letGo(snapshot);
    // The bytes stay with the answers, so a new entry cannot take their place.
    auto now = snapshot.smallFile(at("site/held.bin"), 128 << 10);
    EXPECT_TRUE(!now || now->content.get() != before) << "the old entry is still held";
    EXPECT_EQ(writtenBy(whole), old);
    EXPECT_EQ(writtenBy(range), old.substr(1000, 5000));
    put("site/held.bin", "");  // the next case starts afresh
  }
}

TEST_F(SnapshotTree, AFileUsedLatelyOutlastsOlderOnesUnderTheMemoryBound) {
  ContentSnapshot snapshot(1 << 20);
  auto name = [](int i) { return "site/f" + std::to_string(i); };
  std::vector<const std::string*> first(20);
  auto read = [&](int i) {
    auto held = snapshot.smallFile(at(name(i)), 128 << 10);
    EXPECT_TRUE(held) << name(i);
    return held ? held->content.get() : nullptr;
  };
  for (int i = 0; i < 20; ++i) put(name(i), patterned(static_cast<char>('a' + i), 60 << 10));
  for (int i = 0; i < 12; ++i) first[i] = read(i);
  // f0 is asked for again after the newer ones: only files not used since
  // go when the bound is passed.
  EXPECT_EQ(read(0), first[0]);
  for (int i = 12; i < 20; ++i) first[i] = read(i);
  EXPECT_LE(snapshot.memoryUsed(), 1u << 20);
  EXPECT_EQ(read(0), first[0]) << "the file used lately went";
  EXPECT_NE(read(1), first[1]) << "the file unused longest stayed";
}

TEST_F(SnapshotTree, RequestsOnSeveralThreadsNeverAnswerAFileOlderThanAFinishedWrite) {
  // As requests read it: the notifications are taken once per request,
  // under the shared lock by whichever thread comes, while one thread
  // writes new versions; each request must see at least the version whose
  // write had returned before it began.
  ContentSnapshot snapshot(1 << 20);
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  put("site/1/count.txt", "0");
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done && failures == 0) {
        ContentReadScope request;
        int before = written.load();
        auto held = snapshot.smallFile(at("site/1/count.txt"), 1024);
        std::string text;
        if (held) text = *held->content;
        else readFile(at("site/1/count.txt"), text, ContentAccess::Disk);
        // Written in place, the file is empty for a moment: a state of the disk.
        if (!text.empty() && std::stoi(text) < before) {
          ADD_FAILURE() << "version " << text << " after " << before;
          ++failures;
        }
      }
    });
  for (int v = 1; v <= 600 && failures == 0; ++v) {
    if (v % 2) {
      put("site/1/count.txt", std::to_string(v));
    } else {
      put("site/1/.next", std::to_string(v));
      fs::rename(at("site/1/.next"), at("site/1/count.txt"));
    }
    written = v;
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures, 0);
}
