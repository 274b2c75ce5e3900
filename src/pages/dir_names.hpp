// One listing of a directory instead of probing each name in it: a page
// looks at many optional files, and most of them are absent.
#pragma once
#include <set>
#include <string>

namespace ostrivo {

// The entry names of a directory; false (and an empty set) when it cannot be listed.
bool listNames(const std::string& dir, std::set<std::string>& names);

}  // namespace ostrivo
