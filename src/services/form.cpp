/*
 * Turns a form body into fields by its Content-Type: parseForm picks the URL-encoded or the
 * multipart parser, and a body of another type, or multipart without a boundary, gives no fields.
 */
#include "services/form.hpp"

#include "base/strings.hpp"
#include "handlers/multipart.hpp"

namespace ostrivo {

FormFields parseUrlEncoded(std::string_view body) {
  FormFields fields;
  std::size_t pos = 0;
  // For "a=1&b" (5 characters) pos goes 0, 4, 6, and 6 ends the loop.
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    // A name without "=" becomes a field with an empty value.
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
  // Every named part that is not a file is a field, whole body in memory
  // or not: the parser is the one that uploads stream through.
  std::string name, value;
  MultipartParser parser(
      std::string(boundary),
      [&](const MultipartPartHeader& header) {
        if (header.name.empty() || header.filename) return false;
        name = header.name;
        value.clear();
        return true;
      },
      [&](std::string_view data, bool partEnd) {
        // Data may come in several pieces, so the field is stored only at the end of its part.
        value.append(data);
        if (partEnd) fields.emplace(name, value);
      });
  parser.feed(body);
  return fields;
}

FormFields parseForm(const Context& ctx) {
  std::string_view type = ctx.header("Content-Type");
  // "Multipart/Form-Data; boundary=aB" compares as "multipart/form-data"; the boundary is read
  // from the untouched header, because its case matters.
  std::string mediaType = lower(trim(type.substr(0, type.find(';'))));
  const std::string& body = ctx.req.body;
  if (mediaType == "application/x-www-form-urlencoded") return parseUrlEncoded(body);
  if (mediaType == "multipart/form-data") {
    auto boundary = headerParameter(type, "boundary");
    return boundary ? parseMultipart(body, *boundary) : FormFields{};
  }
  return {};
}

}  // namespace ostrivo
