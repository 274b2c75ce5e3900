// The build's version name and date, and the footer made of them.
#include <gtest/gtest.h>

#include <regex>

#include "base/build_info.hpp"

using namespace ostrivo;

TEST(Footer, VersionNameAndBuildDateOfThisBuild) {
  // The values themselves are the build's (the end-to-end suite compares
  // them with git describe); here their form and the footer built of them.
  EXPECT_FALSE(buildVersion().empty());
  EXPECT_TRUE(std::regex_match(buildDate(), std::regex(R"(\d{4}-\d{2}-\d{2})"))) << buildDate();
  EXPECT_EQ(versionName(), buildVersion() + "  Powered by Ostrivo " + buildDate());
}
