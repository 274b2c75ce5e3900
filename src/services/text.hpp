// Small text helpers the services share: hex digests, strict numbers, JSON answers.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/context.hpp"
#include "server/digest.hpp"
#include "server/json_text.hpp"

namespace ostrivo {

// Base-10 signed 64-bit integer: digits with an optional leading sign, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view text);
// Milliseconds since the Unix epoch.
std::int64_t nowMillis();

void sendJson(Context& ctx, int status, const nlohmann::ordered_json& value, bool indented);

}  // namespace ostrivo
