// One HTTP/1.1 request head read in place from the connection's buffer, and
// the chunked transfer coding of a request body, without allocating: the
// method, the target and the fields are views into the bytes read.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrivo {

// Why a head or a chunked body was refused. HeadTooLarge and TooManyFields
// are answered 431, BodyTooLarge 413, every other one 400.
enum class HttpFault {
  None,
  HeadTooLarge,
  TooManyFields,
  BadMethod,
  BadTarget,
  BadVersion,
  BadLineEnding,        // a CR without LF, or a LF without CR
  BadFieldName,         // not a token: includes a blank before the colon
  BadFieldValue,        // a control character in a value
  ObsFold,              // a field line continued on the next line
  BadContentLength,     // not a list of one same decimal, too large, or two different values
  BadTransferEncoding,  // anything but one "chunked", or given twice
  LengthAndTransferEncoding,
  BadConnection,  // a Connection value that is not a list of tokens
  BadChunkSize,
  BadChunkExtension,
  ChunkExtensionTooLong,
  ControlInChunkExtension,  // allowed by the grammar of a quoted string, refused here
  BadChunkEnd,              // the CRLF after a chunk's data missing
  TrailersTooLarge,
  BadTrailer,  // a trailer that would change the framing, or a malformed one
  BodyTooLarge,
};

// A short English phrase for logs and tests.
std::string_view faultName(HttpFault fault);
// 400, 413 or 431.
unsigned faultStatus(HttpFault fault);

enum class BodyFraming { None, Length, Chunked };

struct HeadField {
  std::string_view name, value;
};

// A parsed head; its views stay valid while the bytes it was parsed from do.
// The fields are kept as offsets into those bytes and made views when asked
// for: a parser is made for every connection that sends a byte, and views
// kept beside the offsets would double its size.
class RequestHead {
 public:
  // Past this many fields the head is refused as too large.
  static constexpr std::size_t maxFields = 100;

  // Goes over the fields in order, each made a view as it is reached; the
  // field it gives stays valid until the iterator moves on.
  class FieldIterator {
   public:
    FieldIterator(const RequestHead& head, std::size_t i) : head_(&head), i_(i) {}
    const HeadField& operator*() const {
      current_ = head_->field(i_);
      return current_;
    }
    FieldIterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const FieldIterator& other) const { return i_ == other.i_; }
    bool operator!=(const FieldIterator& other) const { return i_ != other.i_; }

   private:
    const RequestHead* head_;
    std::size_t i_;
    mutable HeadField current_;
  };

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // 10 or 11.
  unsigned version() const { return version_; }
  std::size_t fieldCount() const { return fieldCount_; }
  HeadField field(std::size_t i) const {
    const FieldOffsets& o = offsets_[i];
    return {std::string_view(bytes_ + o.name, o.nameLength), std::string_view(bytes_ + o.value, o.valueLength)};
  }
  FieldIterator begin() const { return {*this, 0}; }
  FieldIterator end() const { return {*this, fieldCount_}; }
  // The first field of that name (any case); empty when absent.
  std::string_view find(std::string_view name) const;

  BodyFraming framing() const { return framing_; }
  // With BodyFraming::Length.
  std::uint64_t contentLength() const { return contentLength_; }
  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 with "Connection: keep-alive".
  bool keepAlive() const;

 private:
  friend class RequestHeadParser;
  // Kept as offsets since the bytes may move while the head is read.
  struct FieldOffsets {
    std::uint32_t name, nameLength, value, valueLength;
  };
  std::string_view method_, target_;
  unsigned version_ = 11;
  const char* bytes_ = nullptr;  // the head's first byte, once it is complete
  std::array<FieldOffsets, maxFields> offsets_;
  std::size_t fieldCount_ = 0;
  BodyFraming framing_ = BodyFraming::None;
  std::uint64_t contentLength_ = 0;
  bool seenTransferEncoding_ = false;
  bool connectionClose_ = false, connectionKeepAlive_ = false;
};

// Reads one head from the bytes of a connection, which may arrive in any
// number of pieces: each call gets the bytes from the head's first byte on
// (the same bytes as before and more, possibly moved in memory) and goes on
// where the last call stopped, so no byte is looked at twice. A character
// that can never begin a valid head refuses it at once, without waiting for
// the end of its line.
class RequestHeadParser {
 public:
  enum class Status { Complete, NeedMore, Refused };

  // `headLimit`: the most bytes a head may take, from its first byte to the
  // blank line included.
  explicit RequestHeadParser(std::size_t headLimit = 64 * 1024) : limit_(headLimit) {}

  Status parse(std::string_view bytes);
  // After Complete: the head, whose views point into the last bytes given.
  const RequestHead& head() const { return head_; }
  // After Complete: the bytes the head took; the body (or the next request) follows.
  std::size_t headSize() const { return pos_; }
  // After Refused.
  HttpFault fault() const { return fault_; }
  // Ready for the next head.
  void reset();

 private:
  enum class State {
    Method,
    Target,
    Version,
    RequestLineEnd,
    LineStart,
    Name,
    ValueStart,
    Value,
    ValueEnd,
    FieldEnd,  // after a field line's CRLF
    HeadEnd,
    Done
  };
  Status refuse(HttpFault fault);
  // Takes the field line just ended, unless there are too many.
  HttpFault finishField(const char* bytes);
  // Checks a complete field line and takes what decides the framing and the connection.
  HttpFault takeField(std::string_view name, std::string_view value);

  std::size_t limit_;
  RequestHead head_;
  State state_ = State::Method;
  HttpFault fault_ = HttpFault::None;
  std::size_t pos_ = 0;  // the next byte to look at
  // Offsets of the parts of the current line, kept as offsets since the bytes may move.
  std::size_t partStart_ = 0, nameEnd_ = 0, valueStart_ = 0, valueEnd_ = 0;
  std::size_t methodEnd_ = 0, targetStart_ = 0, targetEnd_ = 0;
};

// Checks a list of tokens (a Connection value) one character at a time:
// tokens separated by commas, blanks around them, empty elements allowed.
class TokenListCheck {
 public:
  // False once the list can no longer be valid.
  bool feed(char c);

 private:
  enum class State { BeforeToken, InToken, AfterToken } state_ = State::BeforeToken;
};

// Decodes a body in the chunked transfer coding as it arrives: chunk sizes
// (checked for overflow and against the body limit before their data),
// extensions skipped up to a bound, trailers checked up to a bound and
// dropped. Pieces of data are handed out as views into the input.
class ChunkedDecoder {
 public:
  enum class Status { Done, NeedMore, Refused };

  explicit ChunkedDecoder(std::uint64_t bodyLimit) : remainingLimit_(bodyLimit) {}

  // Decodes from `in`; every byte given is taken (`consumed` says how many
  // up to the end of the body when Done). `piece` is called with each piece
  // of data, in order.
  template <class OnPiece>
  Status decode(std::string_view in, std::size_t& consumed, OnPiece&& piece) {
    consumed = 0;
    while (consumed < in.size()) {
      if (state_ == State::Data) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, in.size() - consumed));
        piece(in.substr(consumed, n));
        consumed += n;
        chunkLeft_ -= n;
        if (chunkLeft_ == 0) state_ = State::DataCR;
        continue;
      }
      Status s = step(in[consumed]);
      ++consumed;
      if (s != Status::NeedMore) return s;
    }
    return state_ == State::Done ? Status::Done : Status::NeedMore;
  }

  HttpFault fault() const { return fault_; }

  static constexpr std::size_t maxExtensionBytes = 4096;
  static constexpr std::size_t maxTrailerBytes = 16 * 1024;

 private:
  enum class State {
    SizeStart,
    Size,
    ExtLoop,       // after the size or an extension: blanks, ';' or the line end
    ExtSemicolon,  // blanks before ';'
    ExtNameStart,
    ExtName,
    ExtAfterName,  // blanks after a name: ';' or '='
    ExtValueStart,
    ExtToken,
    ExtQuoted,
    ExtEscape,
    SizeLF,
    Data,
    DataCR,
    DataLF,
    TrailerStart,
    TrailerName,
    TrailerValue,
    TrailerLF,
    FinalLF,
    Done,
    Failed
  };
  // One byte of everything but chunk data; NeedMore means "go on".
  Status step(char c);
  Status refuse(HttpFault fault);
  void takeTrailerNameChar(char c);

  State state_ = State::SizeStart;
  HttpFault fault_ = HttpFault::None;
  std::uint64_t chunkSize_ = 0, chunkLeft_ = 0, remainingLimit_;
  std::size_t extensionBytes_ = 0, trailerBytes_ = 0;
  // The trailer's name, lower-cased, as far as it decides anything.
  std::array<char, 20> trailerName_{};
  std::size_t trailerNameLength_ = 0;
  bool sawTrailer_ = false;
  // The Connection trailer's list, checked as it goes.
  bool trailerIsConnection_ = false;
  TokenListCheck trailerList_;
};

}  // namespace ostrivo
