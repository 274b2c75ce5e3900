// Values fixed when the program is built, shown in page footers.
#pragma once
#include <string>

namespace ostrivo {
// "1.0-115-ge040a8e  Powered by Ostrivo 2025-09-01" for the default build.
std::string versionName();
// The two values on their own: "1.0-115-ge040a8e" and "2025-09-01".
std::string buildVersion();
std::string buildDate();
}  // namespace ostrivo
