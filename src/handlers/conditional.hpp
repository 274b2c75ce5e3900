// Conditional requests: the request's preconditions judged against the
// validators of the answer it would get, in HTTP's order: If-Match, then
// If-Unmodified-Since, then If-None-Match, then If-Modified-Since, then
// If-Range for a ranged request. The one evaluation of every answer that has
// validators: site files, compiled-in files and generated pages.
#pragma once
#include <ctime>
#include <string_view>

#include "http/context.hpp"

namespace ostrivo {

// What an answer can be validated by.
struct Validators {
  std::string_view etag;     // quoted, as the ETag field holds it; empty: none
  std::time_t modified = 0;  // the Last-Modified time; 0: none
};

enum class Precondition {
  Proceed,      // answered as asked, a Range included
  IgnoreRange,  // If-Range does not hold: the whole representation, 200
  NotModified,  // 304
  Failed,       // 412
};

Precondition evaluatePreconditions(const Request& req, const Validators& validators);

// Answers 304 or 412 when `verdict` says so, and returns true; false (nothing
// done) otherwise. The answer keeps its validators and the fields a cache
// updates (Vary, Cache-Control) and drops what describes a body; a 304 for an
// entity tag drops Last-Modified beside it (revalidations are that lighter).
bool answerPrecondition(Context& ctx, Precondition verdict);

// True when the If-None-Match value holds the tag (weak comparison, as that
// header asks) or is "*". Tags are given with their quotes: "\"abc\"".
bool ifNoneMatchHolds(std::string_view ifNoneMatch, std::string_view etag);
// True when the If-Match value holds the tag by strong comparison (neither
// is weak and they are the same) or is "*".
bool ifMatchHolds(std::string_view ifMatch, std::string_view etag);

}  // namespace ostrivo
