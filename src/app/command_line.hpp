// The command line. Started without arguments the program is the server of
// the current directory; `-C DIR` serves DIR instead. `--version`,
// `--check [DIR]` and `--help` do a job of their own and end; any other
// argument is named with the synopsis and ends the program with status 2
// before anything is read or written.
#pragma once
#include <optional>
#include <string>

namespace ostrivo {

// The exit status when the arguments asked for a job other than serving (or
// were not understood). After `-C DIR` the working directory is DIR, and a
// relative executablePath is made absolute first, so a restart still finds
// the program.
std::optional<int> runCommandLine(int argc, char** argv, std::string& executablePath);

}  // namespace ostrivo
