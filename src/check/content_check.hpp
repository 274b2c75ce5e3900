// `ostrivo --check`: looks through a working directory the way the server
// would read it and reports what would show up as a wrong page, a failed
// handshake or an ignored setting, without starting anything.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace ostrivo {

enum class FindingLevel { Error, Warning };

struct Finding {
  FindingLevel level;
  std::string path;  // relative to the working directory
  std::string message;
  int line = 0;  // the line of the file the finding is about; 0: the whole file
};

// The findings of one site directory, or of the working directory itself
// (site empty): its conf.yaml and the certificate pairs.
struct SiteFindings {
  std::string site;
  std::vector<Finding> findings;
};

// Checks the current directory. Never writes anything.
std::vector<SiteFindings> checkWorkingDirectory();

// Prints the findings grouped per site and a closing count; returns the
// exit status: 1 when there is an error, else 0.
int reportFindings(const std::vector<SiteFindings>& all, std::ostream& out);

}  // namespace ostrivo
