// The ACME settings' checks: values it cannot use keep the defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/settings.hpp"
#include "base/settings.hpp"

using namespace ostrivo;
using namespace ostrivo::acme;

TEST(AcmeSettings, UnusableValuesKeepTheDefaults) {
  auto settings = AcmeSettings::from(SettingsFile::parse(
      "acme: true\nacme_challenge: dns-01\nacme_key_type: rsa2048\nacme_directory: http://plain/dir\n"
      "acme_names: [a.example.com, b.example.com]\n"));
  EXPECT_TRUE(settings.enabled);
  // Each key is judged alone: dns-01 falls back to "auto" and the plain http directory to the
  // default, while the usable key type and names from the same text are still taken.
  EXPECT_EQ(settings.challenge, "auto");
  EXPECT_EQ(settings.keyType, "rsa2048");
  EXPECT_EQ(settings.directory, AcmeSettings().directory);
  EXPECT_EQ(settings.names, (std::vector<std::string>{"a.example.com", "b.example.com"}));
}
