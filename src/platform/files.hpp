// File operations that the portable library lacks.
#pragma once
#include <string>

namespace ostrivo {

// Moves `from` to `to` only when `to` does not exist, as one step.
// Returns 0 on success, else the errno value (EEXIST when `to` exists).
int renameNoReplace(const std::string& from, const std::string& to);

// Reads a whole file; false when it cannot be read (missing, a directory).
bool readFile(const std::string& path, std::string& out);

}  // namespace ostrivo
