/*
 * Parses HTTP/1 request heads and the framing of chunked bodies one byte at a time, so that input
 * may arrive cut at any point. The head parser remembers its position and state between calls,
 * notes where each field lies, and settles the body's framing and the connection's persistence as
 * fields complete. The chunk decoder runs a similar machine over size lines, extensions and
 * trailers, with a limit on each. Both stop at the first fault and keep it, so later calls go on
 * refusing.
 */
#include "http/h1/request_head.hpp"

#include <limits>

#include "base/strings.hpp"

namespace ostrivo {

namespace {

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// HTAB, visible ASCII and the bytes from 0x80: what a field value may hold.
constexpr bool isValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Visible ASCII and the bytes from 0x80; the target is checked further
// when it is decoded.
constexpr bool isTargetChar(unsigned char c) { return c > 0x20 && c != 0x7f; }

// Filled at compile time and indexed by the unsigned byte; bytes from 0x80 stay false, so they
// cannot stand in a method or a field name.
constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTokenChar(char c) { return tokenChars[static_cast<unsigned char>(c)]; }

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A Content-Length value: one decimal, or a list of the same decimal
// repeated (as a proxy may have joined two equal fields).
std::optional<std::uint64_t> contentLengthOf(std::string_view value) {
  std::optional<std::uint64_t> length;
  for (;;) {
    std::size_t comma = value.find(',');
    auto element = parseDecimal<std::uint64_t>(trim(value.substr(0, comma)));
    // "5, 5" gives 5, while "5, 6" gives nothing, because the two ends of the body would
    // contradict each other.
    if (!element || (length && *length != *element)) return std::nullopt;
    length = element;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Checks a comma-separated list of tokens as its bytes come in. Blanks may surround a token but
// not split it: "keep-alive, close" passes, "keep alive" fails at the second "a". Empty elements
// pass. The state carries over between bytes, so each field value needs a fresh object.
bool TokenListCheck::feed(char c) {
  if (c == ',') {
    state_ = State::BeforeToken;
  } else if (isBlank(c)) {
    if (state_ == State::InToken) state_ = State::AfterToken;
  } else if (isTokenChar(c)) {
    if (state_ == State::AfterToken) return false;
    state_ = State::InToken;
  } else {
    return false;
  }
  return true;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new fault that still lacks a name.
std::string_view faultName(HttpFault fault) {
  switch (fault) {
    case HttpFault::None: return "none";
    case HttpFault::HeadTooLarge: return "head too large";
    case HttpFault::TooManyFields: return "too many header fields";
    case HttpFault::BadMethod: return "bad method";
    case HttpFault::BadTarget: return "bad target";
    case HttpFault::BadVersion: return "bad version";
    case HttpFault::BadLineEnding: return "bad line ending";
    case HttpFault::BadFieldName: return "bad field name";
    case HttpFault::BadFieldValue: return "bad field value";
    case HttpFault::ObsFold: return "folded field line";
    case HttpFault::BadContentLength: return "bad Content-Length";
    case HttpFault::BadTransferEncoding: return "bad Transfer-Encoding";
    case HttpFault::LengthAndTransferEncoding: return "Content-Length with Transfer-Encoding";
    case HttpFault::BadConnection: return "bad Connection";
    case HttpFault::BadChunkSize: return "bad chunk size";
    case HttpFault::BadChunkExtension: return "bad chunk extension";
    case HttpFault::ChunkExtensionTooLong: return "chunk extension too long";
    case HttpFault::ControlInChunkExtension: return "control character in a chunk extension";
    case HttpFault::BadChunkEnd: return "chunk data not ended by CRLF";
    case HttpFault::TrailersTooLarge: return "trailers too large";
    case HttpFault::BadTrailer: return "bad trailer";
    case HttpFault::BodyTooLarge: return "body too large";
  }
  return "unknown";
}

// A fault not listed here is answered 400.
unsigned faultStatus(HttpFault fault) {
  switch (fault) {
    case HttpFault::HeadTooLarge:
    case HttpFault::TooManyFields: return 431;
    case HttpFault::BodyTooLarge: return 413;
    default: return 400;
  }
}

// Gives the first field of that name. An absent field and one with an empty value look the same to
// the caller.
std::string_view RequestHead::find(std::string_view name) const {
  for (const HeadField& f : *this)
    if (equalsIgnoringCase(f.name, name)) return f.value;
  return {};
}

// HTTP/1.1 stays open unless "close" was seen; HTTP/1.0 closes unless "keep-alive" was seen.
bool RequestHead::keepAlive() const { return version_ >= 11 ? !connectionClose_ : connectionKeepAlive_; }

// The size limit stays as it was. The other positions need no reset, because each is written
// before the state that reads it is reached.
void RequestHeadParser::reset() {
  head_ = RequestHead();
  state_ = State::Method;
  fault_ = HttpFault::None;
  pos_ = 0;
}

RequestHeadParser::Status RequestHeadParser::refuse(HttpFault fault) {
  fault_ = fault;
  return Status::Refused;
}

// Picks out the fields that decide the body's framing and the connection's persistence; others
// pass without a look. Content-Length and Transfer-Encoding each test for the other, so the pair
// is refused in whichever order they come.
HttpFault RequestHeadParser::takeField(std::string_view name, std::string_view value) {
  RequestHead& h = head_;
  if (equalsIgnoringCase(name, "content-length")) {
    if (h.seenTransferEncoding_) return HttpFault::LengthAndTransferEncoding;
    auto length = contentLengthOf(value);
    // A repeated Content-Length is accepted when it names the same number, and refused when it
    // differs.
    if (!length || (h.framing_ == BodyFraming::Length && *length != h.contentLength_))
      return HttpFault::BadContentLength;
    h.framing_ = BodyFraming::Length;
    h.contentLength_ = *length;
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    // Only "chunked" alone: any other coding would leave the body's end unknown.
    if (h.framing_ == BodyFraming::Length) return HttpFault::LengthAndTransferEncoding;
    // A second Transfer-Encoding field is refused even if it says "chunked" again.
    if (h.seenTransferEncoding_ || !equalsIgnoringCase(value, "chunked")) return HttpFault::BadTransferEncoding;
    h.seenTransferEncoding_ = true;
    h.framing_ = BodyFraming::Chunked;
  } else if (equalsIgnoringCase(name, "connection") || equalsIgnoringCase(name, "proxy-connection")) {
    // The whole value is checked before a token is read from it. The flags are only ever switched
    // on here, so several Connection fields add up.
    TokenListCheck list;
    for (char c : value)
      if (!list.feed(c)) return HttpFault::BadConnection;
    for (std::string_view rest = value; !rest.empty();) {
      std::size_t comma = rest.find(',');
      std::string_view token = trim(rest.substr(0, comma));
      if (equalsIgnoringCase(token, "close")) h.connectionClose_ = true;
      if (equalsIgnoringCase(token, "keep-alive")) h.connectionKeepAlive_ = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return HttpFault::None;
}

// Runs once the byte after the field's line has shown that the line is not continued. It stores
// offsets and not views, because the caller's buffer may move between two calls of parse while the
// head is still incomplete.
HttpFault RequestHeadParser::finishField(const char* bytes) {
  // Tested before the field is stored, which keeps the index below within the array.
  if (head_.fieldCount_ == RequestHead::maxFields) return HttpFault::TooManyFields;
  std::string_view name(bytes + partStart_, nameEnd_ - partStart_);
  std::string_view value(bytes + valueStart_, valueEnd_ - valueStart_);
  if (HttpFault fault = takeField(name, value); fault != HttpFault::None) return fault;
  head_.offsets_[head_.fieldCount_++] = {
      static_cast<std::uint32_t>(partStart_), static_cast<std::uint32_t>(name.size()),
      static_cast<std::uint32_t>(valueStart_), static_cast<std::uint32_t>(value.size())};
  return HttpFault::None;
}

// Expects the head from its first byte on each call, with new bytes appended, and goes on at pos_.
// After "GE", a call with "GET / HTTP/1.1" starts at the "T".
RequestHeadParser::Status RequestHeadParser::parse(std::string_view bytes) {
  static_assert(RequestHead::maxFields > 0);
  if (state_ == State::Done) return Status::Complete;
  if (fault_ != HttpFault::None) return Status::Refused;
  const char* p = bytes.data();
  // Bytes beyond the limit are not looked at, however many the caller has buffered.
  std::size_t end = std::min(bytes.size(), limit_);
  for (; pos_ < end; ++pos_) {
    auto c = static_cast<unsigned char>(p[pos_]);
    switch (state_) {
      case State::Method:
        if (isTokenChar(c)) break;
        // A space as the first byte would mean an empty method. An empty line ahead of the request
        // fails here too, as CR is no token character.
        if (c != ' ' || pos_ == 0) return refuse(HttpFault::BadMethod);
        methodEnd_ = pos_;
        targetStart_ = pos_ + 1;
        state_ = State::Target;
        break;
      case State::Target:
        if (isTargetChar(c)) break;
        if (c != ' ' || pos_ == targetStart_) return refuse(HttpFault::BadTarget);
        targetEnd_ = pos_;
        // partStart_ marks the start of the version here, and later the start of each field's
        // name.
        partStart_ = pos_ + 1;
        state_ = State::Version;
        break;
      case State::Version: {
        static constexpr std::string_view prefix = "HTTP/1.";
        // Offsets 0 to 6 must match the prefix exactly, case included; offset 7 is the minor
        // version, so "HTTP/1.1" gives 11 and "HTTP/1.0" gives 10.
        std::size_t i = pos_ - partStart_;
        if (i < prefix.size()) {
          if (c != static_cast<unsigned char>(prefix[i])) return refuse(HttpFault::BadVersion);
          break;
        }
        if (c != '0' && c != '1') return refuse(HttpFault::BadVersion);
        head_.version_ = c == '1' ? 11 : 10;
        state_ = State::RequestLineEnd;
        break;
      }
      case State::RequestLineEnd:
        // The CR right after the eight bytes of the version, then its LF.
        if (pos_ - partStart_ == 8) {
          if (c != '\r') return refuse(c == '\n' ? HttpFault::BadLineEnding : HttpFault::BadVersion);
          break;
        }
        if (c != '\n') return refuse(HttpFault::BadLineEnding);
        state_ = State::LineStart;
        break;
      case State::FieldEnd:
        // The byte after a field line tells whether the next line continues it.
        if (isBlank(c)) return refuse(HttpFault::ObsFold);
        if (HttpFault fault = finishField(p); fault != HttpFault::None) return refuse(fault);
        state_ = State::LineStart;
        // The byte in hand is already the first of the next line, so it must be handled now,
        // without moving on.
        [[fallthrough]];
      case State::LineStart:
        if (c == '\r') {
          state_ = State::HeadEnd;
        } else if (isTokenChar(c)) {
          partStart_ = pos_;
          state_ = State::Name;
        } else {
          return refuse(c == '\n' ? HttpFault::BadLineEnding : HttpFault::BadFieldName);
        }
        break;
      case State::Name:
        if (isTokenChar(c)) break;
        // A blank between the name and the colon is refused here as well, so "Host : a" is a bad
        // field name.
        if (c != ':') return refuse(HttpFault::BadFieldName);
        nameEnd_ = pos_;
        state_ = State::ValueStart;
        break;
      case State::ValueStart:
        if (isBlank(c)) break;
        // The line ended before a value began: start and end coincide, and the field is kept with
        // an empty value.
        if (c == '\r') {
          valueStart_ = valueEnd_ = pos_;
          state_ = State::ValueEnd;
        } else if (isValueChar(c)) {
          valueStart_ = pos_;
          // The end always lies one past the last byte that is not a blank, so "a b" followed by
          // two spaces gives "a b" with its inner blank.
          valueEnd_ = pos_ + 1;
          state_ = State::Value;
        } else {
          return refuse(HttpFault::BadFieldValue);
        }
        break;
      case State::Value:
        if (c == '\r') {
          state_ = State::ValueEnd;
        } else if (!isValueChar(c)) {
          return refuse(HttpFault::BadFieldValue);
        } else if (!isBlank(c)) {
          valueEnd_ = pos_ + 1;  // blanks at the end are not part of the value
        }
        break;
      case State::ValueEnd:
        if (c != '\n') return refuse(HttpFault::BadLineEnding);
        state_ = State::FieldEnd;
        break;
      case State::HeadEnd:
        if (c != '\n') return refuse(HttpFault::BadLineEnding);
        // The return skips the loop's own increment; with this one pos_ equals the length of the
        // head, blank line included.
        ++pos_;
        state_ = State::Done;
        // The views are made only now that the head is complete. They and the field offsets refer
        // to the buffer of this last call, which must stay in place while the head is read.
        head_.method_ = std::string_view(p, methodEnd_);
        head_.target_ = std::string_view(p + targetStart_, targetEnd_ - targetStart_);
        head_.bytes_ = p;
        return Status::Complete;
      case State::Done: return Status::Complete;
    }
  }
  // A head of exactly limit_ bytes has already returned Complete inside the loop; what gets here
  // has used up the limit without ending.
  if (pos_ >= limit_) return refuse(HttpFault::HeadTooLarge);
  return Status::NeedMore;
}

// Counts on after the array is full, so that the caller can tell a name that was cut short from
// one that fits.
void ChunkedDecoder::takeTrailerNameChar(char c) {
  if (trailerNameLength_ < trailerName_.size()) trailerName_[trailerNameLength_] = lowerAscii(c);
  ++trailerNameLength_;
}

ChunkedDecoder::Status ChunkedDecoder::refuse(HttpFault fault) {
  fault_ = fault;
  state_ = State::Failed;
  return Status::Refused;
}

// Takes one byte of framing. The first switch handles size lines and the line ends around chunk
// data, and counts the bytes of extensions and trailers; the second follows the grammar of those
// two. Chunk data does not pass through here: in the Data state a byte is refused.
ChunkedDecoder::Status ChunkedDecoder::step(char c) {
  auto u = static_cast<unsigned char>(c);
  switch (state_) {
    case State::SizeStart:
    case State::Size: {
      int digit = hexValue(c);
      if (digit >= 0) {
        if (state_ == State::SizeStart) chunkSize_ = 0;
        // Above this bound, multiplying by 16 would overflow. Below it a digit shifts in: "1A"
        // gives 1, then 1 * 16 + 10 = 26.
        if (chunkSize_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return refuse(HttpFault::BadChunkSize);
        chunkSize_ = chunkSize_ * 16 + static_cast<unsigned>(digit);
        state_ = State::Size;
        return Status::NeedMore;
      }
      if (state_ == State::SizeStart) return refuse(HttpFault::BadChunkSize);
      // The size is known before its data is read, so the limit answers at once.
      if (chunkSize_ > remainingLimit_) return refuse(HttpFault::BodyTooLarge);
      // Reset for each chunk, so the limit on extensions applies to one size line and not to the
      // whole body.
      extensionBytes_ = 0;
      state_ = State::ExtLoop;
      // The byte that ended the size is handled again as the first of the extension part; for a
      // plain size line that is the CR.
      return step(c);
    }
    case State::SizeLF:
      if (c != '\n') return refuse(HttpFault::BadLineEnding);
      // A chunk of size zero is the last one and has no data; trailers or the closing blank line
      // follow.
      if (chunkSize_ == 0) {
        state_ = State::TrailerStart;
      } else {
        // Cannot go below zero, as the size was compared with the same limit when its digits
        // ended. With 100 left, a chunk of 60 leaves 40, and a next one of 41 is refused.
        remainingLimit_ -= chunkSize_;
        chunkLeft_ = chunkSize_;
        state_ = State::Data;
      }
      return Status::NeedMore;
    case State::DataCR:
      if (c != '\r') return refuse(HttpFault::BadChunkEnd);
      state_ = State::DataLF;
      return Status::NeedMore;
    case State::DataLF:
      if (c != '\n') return refuse(HttpFault::BadChunkEnd);
      state_ = State::SizeStart;
      return Status::NeedMore;
    case State::TrailerStart:
    case State::TrailerName:
    case State::TrailerValue:
    case State::TrailerLF:
    case State::FinalLF:
      // Counts each byte of the trailer part, line ends and the closing blank line included.
      if (++trailerBytes_ > maxTrailerBytes) return refuse(HttpFault::TrailersTooLarge);
      break;
    case State::Data:
    case State::Done:
    case State::Failed: return Status::Refused;
    // The states left over are those of the extensions.
    default:
      if (++extensionBytes_ > maxExtensionBytes) return refuse(HttpFault::ChunkExtensionTooLong);
      break;
  }
  switch (state_) {
    // Extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), skipped.
    case State::ExtLoop:
      if (c == '\r') state_ = State::SizeLF;
      else if (c == '\n') return refuse(HttpFault::BadLineEnding);
      else if (c == ';') state_ = State::ExtNameStart;
      else if (isBlank(c)) state_ = State::ExtSemicolon;
      else return refuse(HttpFault::BadChunkExtension);
      break;
    // After a blank only a semicolon may follow, so a size line with blanks before its CR is
    // refused.
    case State::ExtSemicolon:
      if (c == ';') state_ = State::ExtNameStart;
      else if (!isBlank(c)) return refuse(HttpFault::BadChunkExtension);
      break;
    case State::ExtNameStart:
      if (isTokenChar(c)) state_ = State::ExtName;
      else if (!isBlank(c)) return refuse(HttpFault::BadChunkExtension);
      break;
    case State::ExtName:
      if (isTokenChar(c)) break;
      if (c == '\r') state_ = State::SizeLF;
      else if (c == ';') state_ = State::ExtNameStart;
      else if (c == '=') state_ = State::ExtValueStart;
      else if (isBlank(c)) state_ = State::ExtAfterName;
      else return refuse(HttpFault::BadChunkExtension);
      break;
    case State::ExtAfterName:
      if (c == ';') state_ = State::ExtNameStart;
      else if (c == '=') state_ = State::ExtValueStart;
      else if (!isBlank(c)) return refuse(HttpFault::BadChunkExtension);
      break;
    case State::ExtValueStart:
      if (c == '"') state_ = State::ExtQuoted;
      else if (isTokenChar(c)) state_ = State::ExtToken;
      else if (!isBlank(c)) return refuse(HttpFault::BadChunkExtension);
      break;
    case State::ExtToken:
      if (isTokenChar(c)) break;
      // A token has no end mark of its own: the byte after it belongs to what follows, so ExtLoop
      // has to judge it.
      state_ = State::ExtLoop;
      --extensionBytes_;  // the byte is counted again by the step below
      return step(c);
    case State::ExtQuoted:
    case State::ExtEscape:
      // A quoted string may hold any visible byte; a line end inside it is refused.
      if (c == '\r') return refuse(HttpFault::BadChunkExtension);
      if (!isValueChar(u)) return refuse(HttpFault::ControlInChunkExtension);
      // The byte after a backslash is taken as it is, so an escaped quote does not close the
      // string.
      if (state_ == State::ExtEscape) state_ = State::ExtQuoted;
      else if (c == '"') state_ = State::ExtLoop;
      else if (c == '\\') state_ = State::ExtEscape;
      break;

    // Trailers: field lines as in the head, checked and dropped.
    case State::TrailerStart:
      if (c == '\r') {
        state_ = State::FinalLF;
      } else if (isTokenChar(c)) {
        trailerNameLength_ = 0;
        takeTrailerNameChar(c);
        state_ = State::TrailerName;
      } else if (c == '\n') {
        return refuse(HttpFault::BadLineEnding);
      } else {
        // A blank at the start of a line would continue the trailer before it; with none before,
        // it is simply a bad trailer.
        return refuse(isBlank(c) && sawTrailer_ ? HttpFault::ObsFold : HttpFault::BadTrailer);
      }
      break;
    case State::TrailerName:
      if (isTokenChar(c)) {
        takeTrailerNameChar(c);
        break;
      }
      if (c != ':') return refuse(HttpFault::BadTrailer);
      {
        std::string_view name(trailerName_.data(), std::min(trailerNameLength_, trailerName_.size()));
        // A name too long for the array is treated as unknown, so that its stored beginning cannot
        // match one of the names below. The stored letters are lower case, hence the plain
        // comparison.
        if (trailerNameLength_ > trailerName_.size()) name = {};
        // The framing is decided by the head alone.
        if (name == "content-length" || name == "transfer-encoding") return refuse(HttpFault::BadTrailer);
        // The value of such a trailer has to be a proper token list, as in the head, although
        // nothing is done with it.
        trailerIsConnection_ = name == "connection" || name == "proxy-connection";
        trailerList_ = TokenListCheck();
      }
      state_ = State::TrailerValue;
      break;
    case State::TrailerValue:
      if (c == '\r') state_ = State::TrailerLF;
      else if (!isValueChar(u) || (trailerIsConnection_ && !trailerList_.feed(c))) return refuse(HttpFault::BadTrailer);
      break;
    case State::TrailerLF:
      if (c != '\n') return refuse(HttpFault::BadLineEnding);
      // Lets the next line's start tell a folded line from a bad one.
      sawTrailer_ = true;
      state_ = State::TrailerStart;
      break;
    case State::FinalLF:
      if (c != '\n') return refuse(HttpFault::BadLineEnding);
      state_ = State::Done;
      return Status::Done;
    default: break;
  }
  return Status::NeedMore;
}

}  // namespace ostrivo
