#include "handlers/conditional.hpp"

#include <optional>

#include "base/http_date.hpp"
#include "base/strings.hpp"

namespace ostrivo {

namespace {

bool isWeak(std::string_view tag) { return tag.substr(0, 2) == "W/"; }

// Walks the elements of an If-Match or If-None-Match value: true when one
// of them is "*" or a tag that `same` finds equal to ours.
template <class Same>
bool listHolds(std::string_view list, Same same) {
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    if (rest[0] == '*') return true;
    std::size_t quote = isWeak(rest) ? 2 : 0;
    if (rest.size() > quote && rest[quote] == '"') {
      std::size_t close = rest.find('"', quote + 1);
      if (close == std::string_view::npos) break;  // unterminated: nothing more to read
      if (same(rest.substr(0, close + 1))) return true;
      rest.remove_prefix(close + 1);
      continue;
    }
    // Not a tag: skip to the next element.
    std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view opaque(std::string_view tag) { return isWeak(tag) ? tag.substr(2) : tag; }

bool strongMatch(std::string_view theirs, std::string_view ours) {
  return !ours.empty() && !isWeak(theirs) && !isWeak(ours) && theirs == ours;
}

// A date field's value; nullopt when missing or not a date (then the field
// is ignored).
std::optional<std::time_t> dateField(const Request& req, std::string_view name) {
  std::string_view value = req.header(name);
  if (value.empty()) return std::nullopt;
  return parseHttpDate(value);
}

// If-Range: a tag matches by strong comparison; a date matches when it is
// exactly the Last-Modified time.
bool ifRangeHolds(std::string_view ifRange, const Validators& validators) {
  ifRange = trim(ifRange);
  if (ifRange.substr(0, 1) == "\"" || isWeak(ifRange)) return strongMatch(ifRange, validators.etag);
  auto date = parseHttpDate(ifRange);
  return date && validators.modified > 0 && *date == validators.modified;
}

}  // namespace

bool ifNoneMatchHolds(std::string_view ifNoneMatch, std::string_view etag) {
  return listHolds(ifNoneMatch,
                   [&](std::string_view theirs) { return !etag.empty() && opaque(theirs) == opaque(etag); });
}

bool ifMatchHolds(std::string_view ifMatch, std::string_view etag) {
  return listHolds(ifMatch, [&](std::string_view theirs) { return strongMatch(theirs, etag); });
}

Precondition evaluatePreconditions(const Request& req, const Validators& validators) {
  bool getOrHead = req.method() == Method::Get || req.method() == Method::Head;
  // The state the client expects: a tag it holds, or no change since a date.
  if (std::string_view ifMatch = req.header("If-Match"); !ifMatch.empty()) {
    if (!ifMatchHolds(ifMatch, validators.etag)) return Precondition::Failed;
  } else if (auto since = dateField(req, "If-Unmodified-Since"); since && validators.modified > 0) {
    if (validators.modified > *since) return Precondition::Failed;
  }
  // The state the client has already: then nothing needs sending.
  if (std::string_view ifNoneMatch = req.header("If-None-Match"); !ifNoneMatch.empty()) {
    if (ifNoneMatchHolds(ifNoneMatch, validators.etag))
      return getOrHead ? Precondition::NotModified : Precondition::Failed;
  } else if (auto since = dateField(req, "If-Modified-Since"); getOrHead && since && validators.modified > 0) {
    if (validators.modified <= *since) return Precondition::NotModified;
  }
  // A range of what the client holds only: else the whole of it.
  if (getOrHead && !req.header("Range").empty()) {
    std::string_view ifRange = req.header("If-Range");
    if (!ifRange.empty() && !ifRangeHolds(ifRange, validators)) return Precondition::IgnoreRange;
  }
  return Precondition::Proceed;
}

bool answerPrecondition(Context& ctx, Precondition verdict) {
  if (verdict != Precondition::NotModified && verdict != Precondition::Failed) return false;
  for (std::string_view body : {"Content-Type", "Content-Encoding", "Content-Range", "Accept-Ranges"})
    ctx.res.erase(body);
  if (verdict == Precondition::NotModified && ctx.res.has("ETag")) ctx.res.erase("Last-Modified");
  ctx.sendEmpty(verdict == Precondition::NotModified ? Status::NotModified : Status::PreconditionFailed);
  return true;
}

}  // namespace ostrivo
