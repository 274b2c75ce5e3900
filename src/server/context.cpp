/*
 * Splits a request target into path and query, looks up headers and parameters, and fills in the
 * answer. readTarget has to succeed before path and query() reflect the request. send, sendEmpty
 * and redirect write into res, sendHeld builds fileRes from its headers, and each of the four sets
 * answered.
 */
#include "server/context.hpp"

#include "server/strings.hpp"

namespace ostrivo {

// The decoded path and the raw query of a request target; nullopt for a
// target that cannot be served.
std::optional<std::pair<std::string, std::string>> targetParts(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  // Splitting comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c=1"
  // gives "/a?b" and "c=1".
  std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  std::string rawQuery;
  if (question != std::string_view::npos) rawQuery = std::string(target.substr(question + 1));
  if (rawPath.empty() || rawPath[0] != '/') return std::nullopt;
  auto decoded = percentDecode(rawPath, false);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::make_pair(std::move(*decoded), std::move(rawQuery));
}

bool readTarget(Context& ctx) {
  auto parts = targetParts(ctx.req.target());
  if (!parts) return false;
  ctx.path = std::move(parts->first);
  ctx.rawQuery = std::move(parts->second);
  ctx.originalPath = ctx.path;
  return true;
}

// The view points into req and lasts only until that header is changed or removed. An absent
// header and an empty one look the same.
std::string_view Context::header(http::field name) const {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : it->value();
}

std::string_view Context::header(std::string_view name) const {
  auto it = req.find(name);
  return it == req.end() ? std::string_view() : it->value();
}

// Decodes pair by pair and stops at the first matching key, so "a=1&a=2" gives "1" for a. A key
// with a broken escape is skipped, but a broken value ends the search with an empty result.
std::string Context::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return {};
    return percentDecode(pair.substr(eq + 1), true).value_or("");
  }
  return {};
}

std::string Context::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

void Context::setHeader(std::string_view name, std::string_view value) { res.set(name, value); }

void Context::send(http::status status, std::string_view contentType, std::string body) {
  res.result(status);
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  answered = true;
}

// The headers are copied from res here, so one set on res afterwards does not reach this answer.
void Context::sendHeld(http::status status, SharedBytes bytes, std::uint64_t offset, std::uint64_t length) {
  fileRes.emplace(res.base(), FileRangeBody::value_type(std::move(bytes), offset, length));
  fileRes->result(status);
  answered = true;
}

void Context::sendEmpty(http::status status) {
  res.result(status);
  res.body().clear();
  answered = true;
}

void Context::redirect(http::status status, std::string_view location) {
  res.result(status);
  res.set(http::field::location, location);
  if (isGet() || req.method() == http::verb::head) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() =
        "<a href=\"" + std::string(location) + "\">" + std::string(http::obsolete_reason(status)) + "</a>.\n\n";
  }
  answered = true;
}

}  // namespace ostrivo
