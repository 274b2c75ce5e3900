#include "base/build_info.hpp"

// Written by the build (cmake/BuildStamp.cmake).
#include "build_stamp.h"

namespace ostrivo {
std::string versionName() { return std::string(OSTRIVO_VERSION_NAME) + "  Powered by Ostrivo " + OSTRIVO_BUILD_DATE; }
std::string buildVersion() { return OSTRIVO_VERSION_NAME; }
std::string buildDate() { return OSTRIVO_BUILD_DATE; }
}  // namespace ostrivo
