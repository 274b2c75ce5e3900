// Values fixed when the program is built, shown in page footers.
#pragma once
#include <string>

namespace ostrivo {
// "<version>  Powered by Ostrivo <date>", such as
// "1.0-115-ge040a8e  Powered by Ostrivo 2025-09-01".
std::string versionName();
// The two values on their own: by default the checkout's `git describe` and
// the build's date (YYYY-MM-DD).
std::string buildVersion();
std::string buildDate();
}  // namespace ostrivo
