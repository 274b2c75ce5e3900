// What a start that cannot go on says: one line naming what failed, why, and
// what the operator can do about it.
#pragma once
#include <string>

namespace ostrivo {

// The line for a listener whose port cannot be had. `listener` is "http" or
// "https", `shown` the address as logged (":443", "127.0.0.1:8080"),
// `error` the errno of the bind or listen and `why` its text; `executable`
// is the program's full path, for the capability's command; `udp` for the
// HTTPS port's UDP side (HTTP/3).
std::string listenFailureLine(const std::string& listener, const std::string& shown, long long port, int error,
                              const std::string& why, const std::string& executable, bool udp = false);

// The full path of the running program (/proc/self/exe), or `fallback`.
std::string runningExecutable(const std::string& fallback);

}  // namespace ostrivo
