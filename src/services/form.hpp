// Form fields of a request body (URL-encoded or multipart); the query string
// is not looked at. The first value of a name counts.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace ostrivo {

using FormFields = std::map<std::string, std::string, std::less<>>;

FormFields parseForm(const Context& ctx);
FormFields parseUrlEncoded(std::string_view body);
FormFields parseMultipart(std::string_view body, std::string_view boundary);

inline std::optional<std::string> formValue(const FormFields& form, std::string_view name) {
  auto it = form.find(name);
  if (it == form.end()) return std::nullopt;
  return it->second;
}

}  // namespace ostrivo
