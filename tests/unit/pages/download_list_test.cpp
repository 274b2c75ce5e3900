// The download list's pure logic: size texts, dated names, description keys,
// download icons, the pruning cutoff and the order of the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "pages/download_list.hpp"

using namespace ostrivo;

// Each limit still belongs to the smaller unit: 1024 stays in bytes and 1048576 in K. The unit is
// chosen before rounding, so 1023 * 1024 + 973 bytes, about 1023.95K, prints as 1024.0K and not as
// 1.0M. M is the largest unit.
TEST(GetFileSize, BytesKilobytesMegabytes) {
  struct Case {
    long long size;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1024, "1024B"},
      {1025, "1.0K"},
      {1536, "1.5K"},
      {1048576, "1024.0K"},
      {1048577, "1.0M"},
      {5242880, "5.0M"},
      {1023 * 1024 + 973, "1024.0K"},
      {10LL * 1024 * 1024 * 1024, "10240.0M"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileSizeText(c.size), c.text) << c.size;
}

// The dash must stand exactly seven characters before the last dot, leaving six for the code. The
// family is the name without dash and code, so releases of one file share it.
TEST(DatedName, LastDashSevenBeforeLastDot) {
  struct Case {
    const char* name;
    bool dated;
    const char* family;
    const char* code;
  } cases[] = {
      {"tool-250901.zip", true, "tool.zip", "250901"},
      {"app-win-x86-250901.exe", true, "app-win-x86.exe", "250901"},
      {"a-b-abcdef.tar.gz", false, "", ""},  // the last "." is the one that counts
      {"x-250901.tar.gz", false, "", ""},
      {"x.y-250901.z", true, "x.y.z", "250901"},
      {"-250901.zip", true, ".zip", "250901"},
      {"tool-25090.zip", false, "", ""},
      {"tool-2509011.zip", false, "", ""},
      {"readme.txt", false, "", ""},
      {"tool-250901", false, "", ""},
      {"a.bcdefgh-x", false, "", ""},  // the "." before the "-"
  };
  for (const auto& c : cases) {
    std::string family, code;
    EXPECT_EQ(datedName(c.name, family, code), c.dated) << c.name;
    if (c.dated) {
      EXPECT_EQ(family, c.family) << c.name;
      EXPECT_EQ(code, c.code) << c.name;
    }
  }
}

// The keys run from the most specific to the most general, with the name up to its last dot at the
// end. A dash in first place yields an empty key.
TEST(DescriptionKeys, WholeNameThenEachDashFromTheLastThenStem) {
  EXPECT_EQ(
      descriptionKeys("app-win-x86-250901.exe"),
      (std::vector<std::string>{"app-win-x86-250901.exe", "app-win-x86", "app-win", "app", "app-win-x86-250901"}));
  EXPECT_EQ(descriptionKeys("readme.txt"), (std::vector<std::string>{"readme.txt", "readme"}));
  EXPECT_EQ(descriptionKeys(".hidden"), (std::vector<std::string>{".hidden"}));  // no "." after the first character
  EXPECT_EQ(descriptionKeys("-x"), (std::vector<std::string>{"-x", ""}));
  EXPECT_EQ(descriptionKeys("plain"), (std::vector<std::string>{"plain"}));
}

// The markup is compared character by character, so a change to the page's icon tag has to be made
// here too.
std::string icon(const char* file) {
  return std::string("<img src=/fixed/css/") + file +
         " width=24px height=24px style='vertical-align:middle' alt='IMG' />";
}

// The order is fixed and does not follow the name: 32bit.png comes before win.png although "win"
// stands before "x86". blank.png appears only when nothing else matched.
TEST(DownloadIcons, PrefixIconThenSubstringsInOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> icons;
  } cases[] = {
      {"readme.txt", {"blank.png"}},
      {"tool-250901.zip", {"zip.png"}},
      {"ostrivo-win-x86-250901.exe", {"ostrivo.png", "32bit.png", "win.png"}},
      {"drell-linux-250901.zip", {"drell.png", "zip.png", "linux.png"}},
      {"app-win-x86-250901.exe", {"32bit.png", "win.png"}},  // no css/app.png in the set
      {"-ostrivo.zip", {"zip.png"}},                         // "-" first: no prefix icon
      {"my-windows.pdf", {"pdf.png", "win.png"}},
      {"Linux.APK", {"blank.png"}},  // case matters
      {"clip.mp4", {"mp4.png"}},
      {"game.apk", {"apk.png"}},
      {"ostrivo.exe", {"win.png"}},  // no "-": no prefix icon
  };
  for (const auto& c : cases) {
    std::string expected;
    for (const char* file : c.icons) expected += icon(file);
    EXPECT_EQ(downloadIcons(c.name), expected) << c.name;
  }
}

TEST(PruneCutoff, LocalCalendarDateThirtyDaysBefore) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(pruneCutoff(1756728000), "250802");  // 2025-09-01 12:00
  EXPECT_EQ(pruneCutoff(1740787200), "250130");  // 2025-03-01 00:00
  EXPECT_EQ(pruneCutoff(1735689599), "241201");  // 2024-12-31 23:59:59
  ::setenv("TZ", "JST-9", 1);                    // 2025-09-01 20:00 UTC is already 09-02 there
  ::tzset();
  // Thirty days before 2 September is 3 August; counted in UTC it would be 250802.
  EXPECT_EQ(pruneCutoff(1756756800), "250803");
  // Puts the zone back for the tests that run later in this process.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(SortFile, NewestFirst) {
  std::vector<DownloadEntry> files(3);
  files[0].name = "old", files[0].info.modifiedNs = 1;
  files[1].name = "new", files[1].info.modifiedNs = 3;
  files[2].name = "mid", files[2].info.modifiedNs = 2;
  // None of the three entries starts in its final place.
  sortDownloads(files);
  EXPECT_EQ(files[0].name, "new");
  EXPECT_EQ(files[1].name, "mid");
  EXPECT_EQ(files[2].name, "old");
}
