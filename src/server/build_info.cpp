/*
 * Turns the build's version and date macros into strings, joined or on their own.
 */
#include "server/build_info.hpp"

namespace ostrivo {
std::string versionName() { return std::string(OSTRIVO_VERSION_NAME) + "  Powered by Ostrivo " + OSTRIVO_BUILD_DATE; }
std::string buildVersion() { return OSTRIVO_VERSION_NAME; }
std::string buildDate() { return OSTRIVO_BUILD_DATE; }
}  // namespace ostrivo
