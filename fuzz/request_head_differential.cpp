// The same bytes to the server's request head parser and chunked decoder
// and to Beast's request parser, with the same head and body limits; stops
// (aborts with a message) where they disagree on accepting or refusing, the
// method, the target, the version, the fields in order, keep-alive, the
// body's framing and bytes, or where the next request begins. The bytes go
// to our parser twice, whole and in two pieces cut at a place the input
// decides, which must give the same result.
//
// Cases where the server refuses on purpose what Beast accepts are skipped;
// each is named where it is skipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prelude.hpp"
#include "http/h1/request_head.hpp"

using namespace ostrivo;

namespace {

// Small, so that inputs reach them.
constexpr std::size_t headLimit = 1024;
constexpr std::uint64_t bodyLimit = 512;

enum class Outcome { Complete, Incomplete, BadRequest, HeadTooLarge, BodyTooLarge };

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Complete: return "complete";
    case Outcome::Incomplete: return "incomplete";
    case Outcome::BadRequest: return "bad request";
    case Outcome::HeadTooLarge: return "head too large";
    case Outcome::BodyTooLarge: return "body too large";
  }
  return "?";
}

struct Result {
  Outcome outcome = Outcome::Incomplete;
  HttpFault fault = HttpFault::None;  // ours only
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t length = 0;
  bool keepAlive = false;
  std::string body;
  std::size_t consumed = 0;  // where the next request begins
};

Outcome outcomeOf(HttpFault fault) {
  switch (faultStatus(fault)) {
    case 431: return Outcome::HeadTooLarge;
    case 413: return Outcome::BodyTooLarge;
    default: return Outcome::BadRequest;
  }
}

// Ours, with the bytes arriving in pieces that end at `ends`.
Result ours(std::string_view bytes, std::vector<std::size_t> ends) {
  Result r;
  RequestHeadParser parser(headLimit);
  auto status = RequestHeadParser::Status::NeedMore;
  for (std::size_t end : ends) {
    status = parser.parse(bytes.substr(0, end));
    if (status != RequestHeadParser::Status::NeedMore) break;
  }
  if (status == RequestHeadParser::Status::Refused) {
    r.fault = parser.fault();
    r.outcome = outcomeOf(r.fault);
    return r;
  }
  if (status == RequestHeadParser::Status::NeedMore) return r;
  const RequestHead& head = parser.head();
  r.method = head.method();
  r.target = head.target();
  r.version = head.version();
  for (const HeadField& f : head) r.fields.emplace_back(f.name, f.value);
  r.framing = head.framing();
  r.length = head.contentLength();
  r.keepAlive = head.keepAlive();
  std::size_t start = parser.headSize();
  switch (head.framing()) {
    case BodyFraming::None:
      r.consumed = start;
      r.outcome = Outcome::Complete;
      break;
    case BodyFraming::Length:
      if (head.contentLength() > bodyLimit) {
        r.fault = HttpFault::BodyTooLarge;
        r.outcome = Outcome::BodyTooLarge;
      } else if (bytes.size() - start >= head.contentLength()) {
        r.body = bytes.substr(start, head.contentLength());
        r.consumed = start + head.contentLength();
        r.outcome = Outcome::Complete;
      }
      break;
    case BodyFraming::Chunked: {
      ChunkedDecoder decoder(bodyLimit);
      std::size_t from = start;
      for (std::size_t end : ends) {
        if (end <= from) continue;
        std::size_t used = 0;
        auto s = decoder.decode(bytes.substr(from, end - from), used, [&](std::string_view piece) { r.body += piece; });
        from += used;
        if (s == ChunkedDecoder::Status::Done) {
          r.consumed = from;
          r.outcome = Outcome::Complete;
          break;
        }
        if (s == ChunkedDecoder::Status::Refused) {
          r.fault = decoder.fault();
          r.outcome = outcomeOf(r.fault);
          break;
        }
      }
      break;
    }
  }
  return r;
}

Outcome outcomeOf(const beast::error_code& ec) {
  if (ec == http::error::need_more) return Outcome::Incomplete;
  if (ec == http::error::header_limit) return Outcome::HeadTooLarge;
  if (ec == http::error::body_limit) return Outcome::BodyTooLarge;
  return Outcome::BadRequest;
}

Result beasts(std::string_view bytes) {
  Result r;
  http::request_parser<http::string_body> parser;
  parser.header_limit(headLimit);
  parser.body_limit(bodyLimit);
  parser.eager(false);  // the head first, to see its fields without the trailers
  beast::error_code ec;
  if (bytes.empty()) return r;
  std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) {
    r.outcome = outcomeOf(ec);
    return r;
  }
  if (!parser.is_header_done()) return r;
  const auto& req = parser.get();
  r.method = req.method_string();
  r.target = req.target();
  r.version = req.version();
  for (const auto& f : req) r.fields.emplace_back(f.name_string(), f.value());
  r.framing =
      parser.chunked() ? BodyFraming::Chunked : (parser.content_length() ? BodyFraming::Length : BodyFraming::None);
  r.length = parser.content_length().value_or(0);
  r.keepAlive = parser.keep_alive();
  parser.eager(true);
  while (!parser.is_done()) {
    if (used == bytes.size()) return r;
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec) {
      r.outcome = outcomeOf(ec);
      return r;
    }
    if (n == 0 && !parser.is_done()) return r;
  }
  r.body = parser.get().body();
  r.consumed = used;
  r.outcome = Outcome::Complete;
  return r;
}

[[noreturn]] void disagree(const char* what, std::string_view bytes, const Result& a, const Result& b) {
  std::fprintf(stderr, "request parsers disagree on %s: ours %s (%s), Beast's %s\ninput: ", what,
               outcomeName(a.outcome), std::string(faultName(a.fault)).c_str(), outcomeName(b.outcome));
  for (unsigned char c : bytes) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  for (const Result* r : {&a, &b}) {
    std::fprintf(stderr,
                 "%s: %s %s %u, %zu fields, framing %d length %llu, keep-alive %d, body %zu bytes, next at %zu\n",
                 r == &a ? "ours" : "Beast's", r->method.c_str(), r->target.c_str(), r->version, r->fields.size(),
                 static_cast<int>(r->framing), static_cast<unsigned long long>(r->length), r->keepAlive, r->body.size(),
                 r->consumed);
    for (const auto& [name, value] : r->fields) std::fprintf(stderr, "  %s: %s\n", name.c_str(), value.c_str());
  }
  std::abort();
}

// Beast's field container keeps the fields of one name together, after the
// first of them: the order on the wire, with the fields of a name grouped.
std::vector<std::pair<std::string, std::string>> grouped(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<bool> taken(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (taken[i]) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (!taken[j] && beast::iequals(fields[j].first, fields[i].first)) {
        out.push_back(fields[j]);
        taken[j] = true;
      }
    }
  }
  return out;
}

bool sameParts(const Result& a, const Result& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version &&
         grouped(a.fields) == grouped(b.fields) && a.framing == b.framing &&
         (a.framing != BodyFraming::Length || a.length == b.length) && a.keepAlive == b.keepAlive && a.body == b.body &&
         a.consumed == b.consumed;
}

bool refused(Outcome o) { return o != Outcome::Complete && o != Outcome::Incomplete; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Ours whole and in two pieces, cut where the input's bytes say.
  unsigned sum = 0;
  for (unsigned char c : bytes) sum = sum * 31 + c;
  std::size_t cut = size == 0 ? 0 : sum % (size + 1);
  Result whole = ours(bytes, {size});
  Result pieces = ours(bytes, {cut, size});
  if (whole.outcome != pieces.outcome || whole.fault != pieces.fault || !sameParts(whole, pieces))
    disagree("pieces against whole", bytes, pieces, whole);

  Result beast = beasts(bytes);

  // Refused here on purpose, accepted (or not yet refused) by Beast:
  switch (whole.fault) {
    case HttpFault::ObsFold:                    // folded field lines, in the head or the trailers
    case HttpFault::BadTransferEncoding:        // any coding but one "chunked" (Beast ignores unknown codings)
    case HttpFault::LengthAndTransferEncoding:  // Beast accepts a length after an unknown coding
    case HttpFault::TooManyFields:              // more than RequestHead::maxFields fields
    case HttpFault::HeadTooLarge:  // the limit counts the whole head; Beast's the request line and the fields apart
    case HttpFault::ControlInChunkExtension:  // Beast takes any byte in a quoted extension value
    case HttpFault::ChunkExtensionTooLong:    // Beast has no bound on extensions
    case HttpFault::TrailersTooLarge:         // nor on trailers
      if (whole.outcome != beast.outcome) return 0;
      break;
    default: break;
  }

  if (whole.outcome == Outcome::Complete && beast.outcome == Outcome::Complete) {
    if (!sameParts(whole, beast)) disagree("the request's parts", bytes, whole, beast);
    return 0;
  }
  if (refused(whole.outcome) && refused(beast.outcome)) {
    // A declared length over the limit is 413 on both sides, not 400.
    if ((whole.outcome == Outcome::BodyTooLarge) != (beast.outcome == Outcome::BodyTooLarge) &&
        whole.framing == BodyFraming::Length)
      disagree("the body limit", bytes, whole, beast);
    return 0;
  }
  if (whole.outcome == beast.outcome) return 0;
  if (refused(whole.outcome) && beast.outcome == Outcome::Incomplete) {
    // Refused at the first byte that can never be valid, while Beast waits
    // for the end of the line or the head: Beast must refuse it too once
    // the line and the head end.
    std::string ended(bytes);
    ended += "\r\n\r\n";
    if (beasts(ended).outcome == Outcome::Complete) disagree("a refusal before the line ends", bytes, whole, beast);
    return 0;
  }
  disagree("accepting or refusing", bytes, whole, beast);
}
