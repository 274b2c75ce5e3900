/*
 * Turns the arguments into either a finished job with its exit status or, as nullopt, the order to
 * go on and serve. Help is looked for first; then the arguments are read from left to right, and
 * only when all are understood does the program print a version, change directory or check a tree.
 * Changing directory affects the whole process, so the relative paths used afterwards resolve in
 * the new place.
 */
#include "app/command_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "acme/renewal.hpp"
#include "acme/settings.hpp"
#include "app/server_settings.hpp"
#include "base/build_info.hpp"
#include "base/settings.hpp"
#include "check/content_check.hpp"
#include "platform/files.hpp"

namespace ostrivo {

namespace {

// The exit status of a command line that was not understood (as getopt's
// users do).
constexpr int kUsageStatus = 2;

constexpr const char* kSynopsis =
    "usage: ostrivo [-C DIR]                 serve the working directory (or DIR): its conf.yaml,\n"
    "                                        site directories and certificates\n"
    "       ostrivo [-C DIR] --check [DIR]   check a working directory without starting anything;\n"
    "                                        exit status 1 when there is an error\n"
    "       ostrivo --version                print the version and the build date\n"
    "       ostrivo --help | -h              print this help\n";

int usageError(const std::string& what) {
  std::cerr << "ostrivo: " << what << "\n" << kSynopsis;
  return kUsageStatus;
}

// `job` only labels the error messages. The test up front gives a plain "not a directory" for a
// missing path or a file; chdir can still fail after it, for want of permission say, and then
// errno supplies the text.
bool changeDirectory(const std::string& dir, const char* job) {
  auto info = fileInfo(dir);
  if (!info || !info->isDirectory) {
    std::cerr << "ostrivo " << job << ": " << dir << ": not a directory\n";
    return false;
  }
  if (::chdir(dir.c_str()) != 0) {
    std::cerr << "ostrivo " << job << ": " << dir << ": " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

// The checker reads the tree by the same relative paths as the server.
int checkDirectory(const std::string& dir) {
  if (!changeDirectory(dir, "--check")) return 1;
  // The exit status is settled here. What follows only prints, so the state of the certificates
  // does not change it.
  int status = reportFindings(checkWorkingDirectory(), std::cout);
  // What the server obtains by itself, and how its last order went.
  // Its mistakes are in the report already.
  std::string text;
  readFile("conf.yaml", text);
  SettingsFile conf = SettingsFile::parse(text);
  if (auto acmeSettings = acme::AcmeSettings::from(conf); acmeSettings.enabled)
    acme::describeCertificateGroups(acmeSettings, ServerSettings::from(conf).domain, std::cout);
  return status;
}

}  // namespace

std::optional<int> runCommandLine(int argc, char** argv, std::string& executablePath) {
  // With argc 0 there is no program name to skip, and the range is empty instead of starting past
  // its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Help wins wherever it stands: `--bogus -h` prints the synopsis and returns 0, though `--bogus`
  // alone is a usage error.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kSynopsis;
      return 0;
    }
  }
  // Everything is understood before anything is done.
  std::string directory;  // -C
  // Unset means no check was asked for; "." is the check of the current directory.
  std::optional<std::string> check;
  bool version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // -C counts only as the first argument. In `--check -C site` it comes second and is refused as
    // unknown.
    if (arg == "-C" && i == 0) {
      if (i + 1 == args.size()) return usageError("-C needs a directory");
      directory = args[++i];
    } else if (arg == "--check" && !check && !version) {
      check = ".";
      // A following word is the directory unless it begins with "-", so a directory named that way
      // is written "./-name".
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) check = args[++i];
    } else if (arg == "--version" && i == 0) {
      // Nothing may follow: the branches above refuse -C after the first place and --check once
      // this is set.
      version = true;
    } else {
      return usageError("unknown argument \"" + arg + "\"");
    }
  }
  if (version) {
    std::cout << "ostrivo " << buildVersion() << " (built " << buildDate() << ")\n";
    return 0;
  }
  if (!directory.empty()) {
    // This has to come before the chdir, while getcwd still names the starting directory. Started
    // in /srv, "bin/ostrivo" becomes "/srv/bin/ostrivo". A bare "ostrivo" has no slash and stays
    // as it is, since it names no place relative to this directory.
    if (!executablePath.empty() && executablePath[0] != '/' && executablePath.find('/') != std::string::npos) {
      // Given a null buffer, getcwd allocates one of the needed size, which the caller must free.
      if (char* here = ::getcwd(nullptr, 0)) {
        executablePath = std::string(here) + "/" + executablePath;
        std::free(here);
      }
    }
    if (!changeDirectory(directory, "-C")) return 1;
  }
  // The check's directory is relative to the one -C chose: `-C /srv --check site` checks
  // /srv/site.
  if (check) return checkDirectory(*check);
  return std::nullopt;
}

}  // namespace ostrivo
