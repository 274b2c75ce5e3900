/*
 * Parses a login body and copies its known keys into a LoginInput, stopping at the first value of
 * a wrong type. The check for empty required fields comes last, so it covers absent, null and
 * empty values alike. Fields bound before a failure stay set, so `input` counts only when the
 * result is true.
 */
#include "services/login_input.hpp"

#include <nlohmann/json.hpp>

namespace ostrivo {

namespace {

bool takeString(const nlohmann::json& body, const char* key, std::string& field, std::string& error) {
  auto it = body.find(key);
  // Absent or null leaves the field at its earlier value, which is empty for a fresh LoginInput.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("LoginInput.") + key + ": cannot bind a JSON " + it->type_name() + " to a string";
    return false;
  }
  field = it->get<std::string>();
  return true;
}

}  // namespace

bool bindLoginInput(std::string_view text, LoginInput& input, std::string& error, bool withWhisperKeys) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    error = e.what();
    return false;
  }
  if (!body.is_object()) {
    error = std::string("cannot bind a JSON ") + body.type_name() + " to LoginInput";
    return false;
  }
  if (!takeString(body, "username", input.username, error) || !takeString(body, "password", input.password, error))
    return false;
  if (withWhisperKeys &&
      (!takeString(body, "phone", input.phone, error) || !takeString(body, "email", input.email, error)))
    return false;
  // Without withWhisperKeys the value is not examined, so even a register of the wrong type
  // passes.
  if (auto it = body.find("register"); withWhisperKeys && it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      error = std::string("LoginInput.register: cannot bind a JSON ") + it->type_name() + " to a boolean";
      return false;
    }
    input.register_ = it->get<bool>();
  }
  std::string missing;
  for (auto [name, value] : {std::pair{"username", &input.username}, std::pair{"password", &input.password}}) {
    if (!value->empty()) continue;
    // With both fields empty the error has two lines, username first.
    if (!missing.empty()) missing += "\n";
    missing += std::string("LoginInput.") + name + ": field validation failed on the 'required' rule";
  }
  if (!missing.empty()) {
    error = missing;
    return false;
  }
  return true;
}

}  // namespace ostrivo
