// Small text helpers the services share: hex digests, strict numbers, JSON answers.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/context.hpp"

namespace ostrivo {

std::string hexLower(std::string_view bytes);
// Lowercase hexadecimal SHA-256 digest (64 characters).
std::string sha256Hex(std::string_view text);
// Base-10 signed 64-bit integer: digits with an optional leading sign, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view text);
// Milliseconds since the Unix epoch.
std::int64_t nowMillis();

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026;
// indent < 0 gives the compact form.
std::string jsonText(const nlohmann::ordered_json& value, int indent);
void sendJson(Context& ctx, int status, const nlohmann::ordered_json& value, bool indented);

}  // namespace ostrivo
