// The command line. Started without arguments the program is the server;
// two arguments do a job of their own and end: `--version` and
// `--check [DIR]`. Any other argument is reported and changes nothing.
#pragma once
#include <optional>

namespace ostrivo {

// The exit status when the arguments asked for a job other than serving.
std::optional<int> runCommandLine(int argc, char** argv);

}  // namespace ostrivo
