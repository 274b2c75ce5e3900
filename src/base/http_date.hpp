// Dates in the form HTTP headers carry them (IMF-fixdate, always GMT):
// "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo {

std::string httpDate(std::time_t t);

// The time a date in that form names; nullopt for any other text.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace ostrivo
