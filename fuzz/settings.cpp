// The YAML settings: the working directory's conf.yaml as the server reads it
// and a site's conf.yaml read from a file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/server_settings.hpp"
#include "app/settings_table.hpp"
#include "base/settings.hpp"
#include "site/site.hpp"

#include "temp_file.hpp"

using namespace ostrivo;

// Judged by the server's own table.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useSettingDeclarations(settingTable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzzTempFile("conf");
  std::string text(reinterpret_cast<const char*>(data), size);

  SettingsFile file = SettingsFile::parse(text);
  ListenPorts ports;
  ports.readFrom(file);
  ServerSettings settings = ServerSettings::from(file);
  (void)settings;
  for (const SettingProblem& problem : file.problems()) (void)problem.message.size();
  std::string name;
  long long number = 0;
  file.take("db_host", name);
  file.take("db_port", number);

  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  SiteSettings site;
  site.readFrom(path);
  return 0;
}
