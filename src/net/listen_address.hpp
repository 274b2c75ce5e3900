// "address:port" as the status page's setting gives it ("127.0.0.1:9145",
// "[::1]:9145", ":9145" for every address): read by the setting's check and
// by the status page.
#pragma once
#include "prelude.hpp"

#include <optional>
#include <string>

namespace ostrivo {

// The endpoint, or nullopt when the text is not an IP address and a port
// from 1 to 65535.
std::optional<tcp::endpoint> parseListenAddress(const std::string& listen);

}  // namespace ostrivo
