#include "services/form.hpp"

#include "server/strings.hpp"

#include <algorithm>
#include <cctype>

namespace ostrivo {

namespace {

// The value of `name=` among the ";"-separated parameters of a header value,
// with surrounding quotes removed.
std::optional<std::string> headerParameter(std::string_view value, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = trim(value.substr(pos, end - pos));
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && lower(trim(item.substr(0, eq))) == name) {
      std::string_view v = trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

FormFields parseUrlEncoded(std::string_view body) {
  FormFields fields;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;  // a broken escape makes the pair unreadable
    fields.emplace(std::move(*key), std::move(*value));
  }
  return fields;
}

FormFields parseMultipart(std::string_view body, std::string_view boundary) {
  FormFields fields;
  if (boundary.empty()) return fields;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    std::size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) break;
    std::string_view headers = body.substr(pos, headersEnd - pos);
    std::size_t contentStart = headersEnd + 4;
    std::size_t next = body.find("\r\n" + delimiter, contentStart);
    if (next == std::string_view::npos) break;
    std::string_view content = body.substr(contentStart, next - contentStart);

    std::optional<std::string> name;
    bool isFile = false;
    std::size_t lineStart = 0;
    while (lineStart < headers.size()) {
      std::size_t lineEnd = headers.find("\r\n", lineStart);
      if (lineEnd == std::string_view::npos) lineEnd = headers.size();
      std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || lower(trim(line.substr(0, colon))) != "content-disposition") continue;
      std::string_view value = line.substr(colon + 1);
      name = headerParameter(value, "name");
      isFile = headerParameter(value, "filename").has_value();
    }
    if (name && !isFile) fields.emplace(std::move(*name), std::string(content));
    pos = next + 2;
  }
  return fields;
}

FormFields parseForm(const Context& ctx) {
  std::string_view type = ctx.header(http::field::content_type);
  std::string mediaType = lower(trim(type.substr(0, type.find(';'))));
  const std::string& body = ctx.req.body();
  if (mediaType == "application/x-www-form-urlencoded") return parseUrlEncoded(body);
  if (mediaType == "multipart/form-data") {
    auto boundary = headerParameter(type, "boundary");
    return boundary ? parseMultipart(body, *boundary) : FormFields{};
  }
  return {};
}

}  // namespace ostrivo
