/*
 * Decides from the arguments whether the program serves or does one job and ends: a returned
 * status is the exit status of such a job, and nullopt means serving. The check changes into the
 * given directory, prints the findings about its content and, when ACME is enabled there, the
 * certificate groups. Other arguments are joined into one log line.
 */
#include "command_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "acme/renewal.hpp"
#include "acme/settings.hpp"
#include "check/content_check.hpp"
#include "platform/files.hpp"
#include "server/build_info.hpp"
#include "server/log.hpp"
#include "server/settings.hpp"

namespace ostrivo {

namespace {

int checkDirectory(const std::string& dir) {
  auto info = fileInfo(dir);
  if (!info || !info->isDirectory) {
    std::cout << "ostrivo --check: " << dir << ": not a directory\n";
    return 1;
  }
  // The checker reads the tree by the same relative paths as the server.
  if (::chdir(dir.c_str()) != 0) {
    std::cout << "ostrivo --check: " << dir << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // The status comes from the findings alone; what is printed about certificate groups afterwards
  // does not change it.
  int status = reportFindings(checkWorkingDirectory(), std::cout);
  // What the server obtains by itself, and how its last order went.
  SettingsFile conf = SettingsFile::readIfPresent("conf.yaml");
  if (auto acmeSettings = acme::AcmeSettings::from(conf); acmeSettings.enabled)
    acme::describeCertificateGroups(acmeSettings, ServerSettings::from(conf).domain, std::cout);
  return status;
}

}  // namespace

std::optional<int> runCommandLine(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string first = argv[1];
  if (first == "--version" && argc == 2) {
    std::cout << "ostrivo " << buildVersion() << " (built " << buildDate() << ")\n";
    return 0;
  }
  // With more than one argument after --check this does not match, and the line is logged as
  // ignored.
  if (first == "--check" && argc <= 3) return checkDirectory(argc == 3 ? argv[2] : ".");
  std::string ignored;
  for (int i = 1; i < argc; ++i) ignored += std::string(i > 1 ? " " : "") + argv[i];
  logLine("command line ignored (only --version and --check [DIR] do anything): " + ignored);
  return std::nullopt;
}

}  // namespace ostrivo
