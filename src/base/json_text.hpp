// Compact JSON as browsers and the services expect it: "<", ">" and "&"
// written as \u003c, \u003e and \u0026, so a JSON text is safe to embed in
// HTML; invalid UTF-8 becomes U+FFFD instead of failing the whole message.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace ostrivo {

// Those three characters occur only inside strings in JSON text, so they
// can be replaced in the finished text.
inline std::string escapeHtmlInJson(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Keys sorted (nlohmann::json) or in declared order (ordered_json), as the
// value's type says; indent < 0 gives the compact form. Throws only what the
// encoder throws.
template <class Json>
std::string jsonText(const Json& value, int indent = -1) {
  return escapeHtmlInJson(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ostrivo
