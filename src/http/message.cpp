#include "http/message.hpp"

#include <cstring>

#include "prelude.hpp"
#include "base/strings.hpp"

namespace ostrivo {

Method methodNamed(std::string_view name) {
  struct Named {
    std::string_view name;
    Method method;
  };
  static constexpr Named methods[] = {
      {"GET", Method::Get},     {"HEAD", Method::Head},       {"POST", Method::Post},
      {"PUT", Method::Put},     {"DELETE", Method::Delete},   {"OPTIONS", Method::Options},
      {"PATCH", Method::Patch}, {"CONNECT", Method::Connect}, {"TRACE", Method::Trace},
  };
  for (const Named& m : methods)
    if (m.name == name) return m.method;
  return Method::Other;
}

std::string_view reasonPhrase(unsigned status) {
  std::string_view phrase = http::obsolete_reason(static_cast<http::status>(status));
  return phrase;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, value] : fields_)
    if (equalsIgnoringCase(view(n), name)) return view(value);
  return {};
}

void Request::reserve(std::size_t bytes, std::size_t fields) {
  bytes_.reserve(bytes);
  fields_.reserve(fields);
}

Request::Span Request::append(std::string_view text) {
  Span span{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())};
  bytes_.append(text);
  return span;
}

void Request::setHead(std::string_view method, std::string_view target, unsigned version, bool keepAlive) {
  setMethod(method);
  setTarget(target);
  setVersion(version, keepAlive);
}

void Request::setMethod(std::string_view method) {
  methodAt_ = append(method);
  method_ = methodNamed(method);
}

void Request::setTarget(std::string_view target) { targetAt_ = append(target); }

void Request::setVersion(unsigned version, bool keepAlive) {
  version_ = version;
  keepAlive_ = keepAlive;
}

void Request::addField(std::string_view name, std::string_view value) {
  Span n = append(name);
  fields_.emplace_back(n, append(value));
}

void Request::clear() {
  bytes_.clear();
  fields_.clear();
  body.clear();
  methodAt_ = targetAt_ = {};
  method_ = Method::Get;
  version_ = 11;
  keepAlive_ = true;
}

namespace {

// The bytes of a value just put in at `at` that would end its line, blanked.
void blankLineBreaks(std::string& lines, std::size_t at, std::size_t size) {
  for (std::size_t i = at; i < at + size; ++i)
    if (lines[i] == '\r' || lines[i] == '\n' || lines[i] == '\0') lines[i] = ' ';
}

}  // namespace

std::size_t Response::find(std::string_view name) const {
  // Looked at several times per answer: a line is the one when its name is
  // followed by the colon, so only the line's end is searched for.
  std::string_view lines = lines_;
  std::size_t at = 0;
  while (at < lines.size()) {
    if (lines.size() - at > name.size() && lines[at + name.size()] == ':' &&
        equalsIgnoringCase(lines.substr(at, name.size()), name))
      return at;
    at = lines.find("\r\n", at) + 2;
  }
  return std::string::npos;
}

void Response::set(std::string_view name, std::string_view value) {
  std::size_t at = find(name);
  if (at == std::string::npos) return add(name, value);
  // The value is replaced where it stands; a second line of that name goes.
  // In place, without a copy of the lines after it.
  std::size_t valueAt = at + name.size() + 2;
  std::size_t end = lines_.find("\r\n", valueAt);
  lines_.replace(valueAt, end - valueAt, value);
  blankLineBreaks(lines_, valueAt, value.size());
  std::size_t next = valueAt + value.size() + 2;
  while (next < lines_.size()) {
    std::size_t colon = lines_.find(':', next);
    std::size_t lineEnd = lines_.find("\r\n", colon) + 2;
    if (equalsIgnoringCase(std::string_view(lines_).substr(next, colon - next), name))
      lines_.erase(next, lineEnd - next);
    else next = lineEnd;
  }
}

void Response::add(std::string_view name, std::string_view value) {
  // Room for the usual fields at once, rather than growing field by field.
  if (lines_.capacity() < 256) lines_.reserve(256);
  // Every field of every answer comes this way: the line is sized once and
  // copied in, not appended piece by piece.
  std::size_t at = lines_.size();
  lines_.resize(at + name.size() + value.size() + 4);
  char* out = lines_.data() + at;
  std::memcpy(out, name.data(), name.size());
  out += name.size();
  *out++ = ':';
  *out++ = ' ';
  std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\r';
  *out = '\n';
  blankLineBreaks(lines_, at + name.size() + 2, value.size());
}

void Response::erase(std::string_view name) {
  std::size_t at;
  while ((at = find(name)) != std::string::npos) lines_.erase(at, lines_.find("\r\n", at) + 2 - at);
}

std::string_view Response::header(std::string_view name) const {
  std::size_t at = find(name);
  if (at == std::string::npos) return {};
  std::size_t valueAt = at + name.size() + 2;
  return std::string_view(lines_).substr(valueAt, lines_.find("\r\n", valueAt) - valueAt);
}

bool Response::has(std::string_view name) const { return find(name) != std::string::npos; }

void Response::clear() {
  status = Status::Ok;
  lines_.clear();
  body.clear();
  range.reset();
}

}  // namespace ostrivo
