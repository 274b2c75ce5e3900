/*
 * Turns a request target into the context's path and query, and gives handlers the ways to fill in
 * the answer. Each sending method sets the status and marks the context answered, and replaces
 * what an earlier call left behind, so that body and range do not both go out. File answers first
 * take a place in the client's budget and turn into a 503 when there is none. clear() readies the
 * same context for the next request.
 */
#include "http/context.hpp"

#include "base/strings.hpp"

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
  std::size_t question = target.find('?');
  std::string_view rawPath = target.substr(0, question);
  std::string rawQuery;
  if (question != std::string_view::npos) rawQuery = std::string(target.substr(question + 1));
  if (rawPath.empty() || rawPath[0] != '/') return std::nullopt;
  auto decoded = percentDecode(rawPath, false);
  // Checked after decoding, since an escaped "%00" becomes a NUL byte only then.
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

// With "a=1&b&a=2", "a" gives "1" and "b" gives an empty string. A pair whose name does not decode
// is passed over, and a value that does not decode comes back empty, so a caller cannot tell these
// from an absent parameter.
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

void Context::send(Status status, std::string_view contentType, std::string body) {
  res.status = status;
  if (!contentType.empty()) res.set("Content-Type", contentType);
  res.body = std::move(body);
  res.range.reset();
  answered = true;
}

void Context::sendHeld(Status status, SharedBytes bytes, std::uint64_t offset, std::uint64_t length) {
  res.status = status;
  res.body.clear();
  res.range.emplace(std::move(bytes), offset, length);
  answered = true;
}

void Context::sendFileRange(Status status, UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  // Taken before the answer is touched; without a place the descriptor is closed before the 503 is
  // made.
  auto place = holdPlace(Holding::File);
  if (!place) {
    fd.reset();
    return answerBusy();
  }
  res.status = status;
  res.body.clear();
  res.range.emplace(std::move(fd), offset, length);
  res.range->keepPlace(std::move(*place));
  answered = true;
}

std::optional<BudgetHold> Context::holdPlace(Holding holding) {
  // An empty hold still counts as success here, so callers must test the optional and not the hold
  // in it.
  if (!client.budget) return BudgetHold();
  BudgetHold place = client.budget->hold(client.key, holding);
  if (!place) return std::nullopt;
  return place;
}

void Context::answerBusy() {
  // Drops the fields set for the answer that was planned, so that they do not go out with the 503.
  res.clear();
  res.set("Retry-After", "5");
  send(Status::ServiceUnavailable, "text/plain; charset=utf-8", "503 Service Unavailable\n");
}

void Context::sendEmpty(Status status) {
  res.status = status;
  res.body.clear();
  res.range.reset();
  answered = true;
}

void Context::redirect(Status status, std::string_view location) {
  // A decoded path may hold any byte: blanks, control characters and the
  // characters that would end the link in the body go into the Location
  // escaped, as they would stand in a URL.
  std::string escaped;
  // A line feed becomes "%0A", so the location cannot end its header line. A "%" stays as it is,
  // which keeps escapes already present from being escaped twice.
  for (char c : location) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '<' || c == '>')
      escaped += formatText("%%%02X", static_cast<unsigned>(byte));
    else escaped += c;
  }
  res.status = status;
  res.set("Location", escaped);
  res.range.reset();
  if (isGetOrHead()) {
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + escaped + "\">" + std::string(reasonPhrase(static_cast<unsigned>(status))) + "</a>.\n\n";
  }
  answered = true;
}

// remoteAddress and client are left alone, as they belong to the connection; tls is reset and has
// to be set again for each request.
void Context::clear() {
  req.clear();
  path.clear();
  originalPath.clear();
  rawQuery.clear();
  params.clear();
  forwardedClient.clear();
  tls = false;
  bodyTooLarge = false;
  res.clear();
  answered = false;
  closeConnection = false;
  route = "other";
  foundRoute = nullptr;
  routeLookedUp = false;
  deferred = nullptr;
  bodySink.reset();
  upgrade = {};
  streamed = {};
}

}  // namespace ostrivo
