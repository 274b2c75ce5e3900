// The streaming multipart parser fed the same body in pieces whose sizes come
// from the input: whatever the split, it must see the same parts and data.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "handlers/multipart.hpp"

using namespace ostrivo;

namespace {

struct Seen {
  std::string events;
  bool complete = false, failed = false;
};

Seen run(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& pieces) {
  Seen seen;
  MultipartParser parser(
      boundary,
      [&](const MultipartPartHeader& h) {
        seen.events += "[part " + h.name + "|" + h.filename.value_or("-") + "]";
        // The answer depends only on the name's length, so the split and the whole run give the
        // same one for the same part.
        return h.name.size() % 2 == 0;
      },
      [&](std::string_view data, bool end) {
        // Data is joined without a mark between calls: "ab" then "c" records the same text as
        // "abc", so only the end of a part shows.
        seen.events += data;
        if (end) seen.events += "[end]";
      });
  std::size_t at = 0;
  for (std::size_t n : pieces) {
    if (at >= body.size()) break;
    parser.feed(body.substr(at, n));
    // May pass the end: with 10 bytes, at 8 and n 5, substr gives 2 bytes and at becomes 13, hence
    // the size checks before each substr.
    at += n;
  }
  // With no pieces this feeds the whole body at once; an empty body is never fed.
  if (at < body.size()) parser.feed(body.substr(at));
  seen.complete = parser.complete();
  seen.failed = parser.failed();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string contentType = in.ConsumeRandomLengthString(100);
  auto boundary = formBoundary(contentType);
  headerParameter(contentType, "boundary");
  headerParameter(contentType, "filename");
  // Without a usable boundary in the input, a fixed one still lets the body reach the parser.
  if (!boundary) boundary = "XB";
  std::vector<std::size_t> pieces;
  std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 32);
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 300));
  std::string body = in.ConsumeRemainingBytesAsString();

  Seen split = run(*boundary, body, pieces);
  Seen whole = run(*boundary, body, {});
  if (split.events != whole.events || split.complete != whole.complete || split.failed != whole.failed) std::abort();
  return 0;
}
