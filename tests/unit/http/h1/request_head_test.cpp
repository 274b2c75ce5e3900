// The request head parser and the chunked body decoder: one table of heads,
// one of chunked bodies, each fed whole, byte by byte and in two pieces at
// every split.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/h1/request_head.hpp"

using namespace ostrivo;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using ParseStatus = RequestHeadParser::Status;

// One head and what the parser must make of it. The defaults describe an accepted HTTP/1.1 request
// with no fields, no body and a kept connection, so most refused rows end at their fault and an
// accepted one goes on to the last member that differs.
struct HeadCase {
  const char* name;
  // A std::string because one row holds a NUL, where a plain literal would end. That row gives its
  // length: 16 bytes of request line, 6 of field and 4 for the two line ends make 26.
  std::string bytes;
  // Refused with this fault, or HttpFault::None for a complete head.
  HttpFault fault = HttpFault::None;
  std::string method = "", target = "";
  unsigned version = 11;
  Fields fields = {};
  BodyFraming framing = BodyFraming::None;
  std::uint64_t length = 0;
  bool keepAlive = true;
  // The most bytes a head may have, its blank line included. The rows at the edge share a head of
  // 24 bytes, 16 for the request line, 6 for the field and 2 for the blank line: a limit of 24
  // accepts it and 23 refuses it.
  std::size_t limit = 64 * 1024;
};

// A valid head with the fields F0 to F(n-1). With n = 101 it takes 817 bytes, far below the
// default limit of 64 KiB, so a refusal must come from the number of fields and not from the size.
std::string manyFields(int n) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) head.append("F").append(std::to_string(i)).append(": v\r\n");
  return head + "\r\n";
}

const std::vector<HeadCase>& headCases() {
  using F = HttpFault;
  using B = BodyFraming;
  // Built once, on the first call, and handed out by reference. The rows are filled by position,
  // so a member added to HeadCase anywhere but at its end would shift the values after it.
  static const std::vector<HeadCase> cases = {
      // Accepted, with their parts.
      {"plain GET",
       "GET /a?b=c HTTP/1.1\r\nHost: example.org\r\n\r\n",
       F::None,
       "GET",
       "/a?b=c",
       11,
       {{"Host", "example.org"}}},
      {"no fields, HTTP/1.0 closes", "HEAD / HTTP/1.0\r\n\r\n", F::None, "HEAD", "/", 10, {}, B::None, 0, false},
      {"HTTP/1.0 kept alive",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       F::None,
       "GET",
       "/",
       10,
       {{"Connection", "Keep-Alive"}}},
      {"Connection: close among other tokens",
       "GET / HTTP/1.1\r\nConnection: upgrade ,, close\r\n\r\n",
       F::None,
       "GET",
       "/",
       11,
       {{"Connection", "upgrade ,, close"}},
       B::None,
       0,
       false},
      {"unknown method, absolute target", "PURGE http://a.example/x HTTP/1.1\r\n\r\n", F::None, "PURGE",
       "http://a.example/x"},
      {"blanks around values are not theirs; empty value; bytes from 0x80",
       "GET / HTTP/1.1\r\nA: \t x  y \t\r\nEmpty:\r\nB:   \r\nUtf: caf\xc3\xa9\r\n\r\n",
       F::None,
       "GET",
       "/",
       11,
       {{"A", "x  y"}, {"Empty", ""}, {"B", ""}, {"Utf", "caf\xc3\xa9"}}},
      {"Content-Length, the body not included",
       "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       F::None,
       "POST",
       "/u",
       11,
       {{"Content-Length", "5"}},
       B::Length,
       5},
      {"Content-Length repeated with one value",
       "POST / HTTP/1.1\r\ncontent-length: 7, 7\r\nCONTENT-LENGTH: 7\r\n\r\n",
       F::None,
       "POST",
       "/",
       11,
       {{"content-length", "7, 7"}, {"CONTENT-LENGTH", "7"}},
       B::Length,
       7},
      {"Content-Length zero",
       "POST / HTTP/1.1\r\nContent-Length: 000\r\n\r\n",
       F::None,
       "POST",
       "/",
       11,
       {{"Content-Length", "000"}},
       B::Length,
       0},
      {"chunked in any case",
       "POST / HTTP/1.1\r\nTransfer-Encoding: ChunKed\r\n\r\n",
       F::None,
       "POST",
       "/",
       11,
       {{"Transfer-Encoding", "ChunKed"}},
       B::Chunked},
      {"largest Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       F::None,
       "POST",
       "/",
       11,
       {{"Content-Length", "18446744073709551615"}},
       B::Length,
       18446744073709551615ull},
      {"a head exactly at the limit",
       "GET / HTTP/1.1\r\nA: b\r\n\r\n",
       F::None,
       "GET",
       "/",
       11,
       {{"A", "b"}},
       B::None,
       0,
       true,
       24},

      // Request line.
      {"garbage", "GARBAGE\r\n\r\n", F::BadMethod},
      {"method only", "GET\r\n\r\n", F::BadMethod},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n", F::BadMethod},
      {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n", F::BadMethod},
      {"two spaces before the target", "GET  / HTTP/1.1\r\n\r\n", F::BadTarget},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n", F::BadTarget},
      {"control in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", F::BadTarget},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n\r\n", F::BadTarget},
      {"no version", "GET /\r\n\r\n", F::BadTarget},
      {"junk after the version", "GET / HTTP/1.1 trailing\r\nHost: a\r\n\r\n", F::BadVersion},
      {"unknown protocol", "GET / FTP/1.0\r\nHost: a\r\n\r\n", F::BadVersion},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", F::BadVersion},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", F::BadVersion},
      {"lower-case protocol", "GET / http/1.1\r\n\r\n", F::BadVersion},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: a\n\n", F::BadLineEnding},
      {"CR without LF after the request line", "GET / HTTP/1.1\rHost: a\r\n\r\n", F::BadLineEnding},

      // Field lines.
      {"no colon", "GET /nothing HTTP/1.1\r\nHost: a\r\nNoColonHere\r\n\r\n", F::BadFieldName},
      {"blank inside a name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", F::BadFieldName},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", F::BadFieldName},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", F::BadFieldName},
      {"separator in a name", "GET / HTTP/1.1\r\nA/B: a\r\n\r\n", F::BadFieldName},
      {"blank before the first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", F::BadFieldName},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", F::ObsFold},
      {"folded with a tab", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", F::ObsFold},
      {"a folded value after an empty first line", "POST / HTTP/1.1\r\nContent-Length:\r\n 1\r\n\r\nx", F::ObsFold},
      {"bare LF ending a field", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", F::BadFieldValue},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", F::BadLineEnding},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", F::BadLineEnding},
      {"CR without LF ending the head", "GET / HTTP/1.1\r\n\rX", F::BadLineEnding},
      {"control in a value", "GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", F::BadFieldValue},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: x\0y\r\n\r\n", 26), F::BadFieldValue},
      {"DEL in a value", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", F::BadFieldValue},

      // Body framing.
      {"Content-Length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", F::BadContentLength},
      {"Content-Length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", F::BadContentLength},
      {"Content-Length signed", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", F::BadContentLength},
      {"Content-Length negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", F::BadContentLength},
      {"Content-Length in hex", "POST / HTTP/1.1\r\nContent-Length: 0x5\r\n\r\n", F::BadContentLength},
      {"Content-Length overflowing", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       F::BadContentLength},
      {"Content-Length with a blank inside", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", F::BadContentLength},
      {"two different Content-Length fields",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", F::BadContentLength},
      {"two different Content-Length values", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", F::BadContentLength},
      {"an empty Content-Length element", "POST / HTTP/1.1\r\nContent-Length: 5,,5\r\n\r\n", F::BadContentLength},
      {"Transfer-Encoding after Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", F::LengthAndTransferEncoding},
      {"Content-Length after Transfer-Encoding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", F::LengthAndTransferEncoding},
      {"a coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", F::BadTransferEncoding},
      {"chunked not alone", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", F::BadTransferEncoding},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", F::BadTransferEncoding},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       F::BadTransferEncoding},
      {"a Connection value that is not a token list", "GET / HTTP/1.1\r\nConnection: close keep-alive\r\n\r\n",
       F::BadConnection},
      {"a separator in Connection", "GET / HTTP/1.1\r\nProxy-Connection: a/b\r\n\r\n", F::BadConnection},

      // Size.
      {"a head one byte over the limit",
       "GET / HTTP/1.1\r\nA: b\r\n\r\n",
       F::HeadTooLarge,
       "",
       "",
       11,
       {},
       B::None,
       0,
       true,
       23},
      {"a request line over the limit",
       "GET /" + std::string(100, 'a'),
       F::HeadTooLarge,
       "",
       "",
       11,
       {},
       B::None,
       0,
       true,
       64},
      {"one field too many", manyFields(RequestHead::maxFields + 1), F::TooManyFields},
  };
  return cases;
}

// Feeds `bytes` in the pieces that end at `ends` (the last is bytes.size()),
// each time in a buffer of its own, as a connection's buffer may move.
ParseStatus feed(RequestHeadParser& parser, const std::string& bytes, const std::vector<std::size_t>& ends,
                 std::string& last) {
  ParseStatus status = ParseStatus::NeedMore;
  for (std::size_t end : ends) {
    // Each piece starts at the first byte again, so the parser sees the whole head so far and not
    // just the new bytes. The string belongs to the caller because the parsed head points into it
    // and is read after this returns.
    last = bytes.substr(0, end);
    status = parser.parse(last);
    if (status != ParseStatus::NeedMore) return status;
  }
  return status;
}

// Checks one run against its row. A failed ASSERT leaves just this function, so the caller goes on
// with the next run. `buffer` must be the string parsed last, unchanged since, as the head's names
// point into it.
void expectHead(const HeadCase& c, RequestHeadParser& parser, ParseStatus status, const std::string& buffer) {
  if (c.fault != HttpFault::None) {
    ASSERT_EQ(status, ParseStatus::Refused);
    EXPECT_EQ(faultName(parser.fault()), faultName(c.fault));
    return;
  }
  ASSERT_EQ(status, ParseStatus::Complete) << faultName(parser.fault());
  const RequestHead& head = parser.head();
  EXPECT_EQ(head.method(), c.method);
  EXPECT_EQ(head.target(), c.target);
  EXPECT_EQ(head.version(), c.version);
  Fields fields;
  for (const HeadField& f : head) {
    // Views into the buffer given last, not copies.
    EXPECT_TRUE(f.name.data() >= buffer.data() && f.name.data() < buffer.data() + buffer.size());
    fields.emplace_back(f.name, f.value);
  }
  EXPECT_EQ(fields, c.fields);
  EXPECT_EQ(head.framing(), c.framing);
  if (c.framing == BodyFraming::Length) {
    EXPECT_EQ(head.contentLength(), c.length);
  }
  EXPECT_EQ(head.keepAlive(), c.keepAlive);
  // The body (or the next request) starts right after the blank line.
  EXPECT_EQ(parser.headSize(), c.bytes.find("\r\n\r\n") + 4);
}

// Where the input is cut must not change the result, so each row runs whole, then growing by one
// byte, then once for each split, with a new parser every time. A cut that brings another fault or
// an early verdict fails with the row's name, and for a split its position, in the trace.
TEST(RequestHead, TableWholeByteByByteAndInTwoPieces) {
  for (const HeadCase& c : headCases()) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    {
      RequestHeadParser parser(c.limit);
      ParseStatus status = feed(parser, c.bytes, {c.bytes.size()}, buffer);
      expectHead(c, parser, status, buffer);
    }
    {
      RequestHeadParser parser(c.limit);
      std::vector<std::size_t> ends;
      for (std::size_t i = 1; i <= c.bytes.size(); ++i) ends.push_back(i);
      ParseStatus status = feed(parser, c.bytes, ends, buffer);
      expectHead(c, parser, status, buffer);
    }
    // Split 0 makes the first call with an empty buffer, which must answer NeedMore. Stopping
    // before the full size keeps the second piece longer than the first.
    for (std::size_t split = 0; split < c.bytes.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      RequestHeadParser parser(c.limit);
      ParseStatus status = feed(parser, c.bytes, {split, c.bytes.size()}, buffer);
      expectHead(c, parser, status, buffer);
    }
  }
}

TEST(RequestHead, IncompleteHeadsWaitAndImpossibleOnesAreRefusedAtOnce) {
  // Each is the start of some valid head, cut in the method, target, version or a line end, or
  // just after a field, so more bytes could still complete it.
  for (std::string incomplete : {"G", "GET /", "GET / HTTP/1.", "GET / HTTP/1.1\r", "GET / HTTP/1.1\r\nHost: a",
                                 "GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r"}) {
    RequestHeadParser parser;
    EXPECT_EQ(parser.parse(incomplete), ParseStatus::NeedMore) << incomplete;
  }
  // No further bytes could mend these: a control in the method, a protocol that is already not
  // HTTP, a blank in a field name, and a blank that opens a folded line. The refusal must not wait
  // for the end of the line.
  for (std::string impossible : {"GE\x01", "GET / HTTX", "GET / HTTP/1.1\r\nHo st", "GET / HTTP/1.1\r\nA: b\r\n "}) {
    RequestHeadParser parser;
    EXPECT_EQ(parser.parse(impossible), ParseStatus::Refused) << impossible;
  }
}

TEST(RequestHead, TheMostFieldsAreKeptAndTheParserIsReusable) {
  std::string head = manyFields(RequestHead::maxFields);
  RequestHeadParser parser;
  ASSERT_EQ(parser.parse(head), ParseStatus::Complete);
  EXPECT_EQ(parser.head().fieldCount(), RequestHead::maxFields);
  // Lookup ignores case. F99 is the last of the 100 names, F100 was never given, and a missing
  // field reads as empty.
  EXPECT_EQ(parser.head().find("f99"), "v");
  EXPECT_EQ(parser.head().find("F100"), "");
  // The same parser now takes a second head. A field count of 1 shows that the fields of the first
  // are gone, and the framing must come from the new Content-Length.
  parser.reset();
  ASSERT_EQ(parser.parse("POST /next HTTP/1.1\r\nContent-Length: 2\r\n\r\n"), ParseStatus::Complete);
  EXPECT_EQ(parser.head().target(), "/next");
  EXPECT_EQ(parser.head().fieldCount(), 1u);
  EXPECT_EQ(parser.head().framing(), BodyFraming::Length);
}

// One chunked body and its outcome. Rows are filled by position, so a row with its own limit has
// to spell out data and rest before it, even when they are empty.
struct ChunkedCase {
  const char* name;
  std::string bytes;
  HttpFault fault = HttpFault::None;
  // For an accepted row, the exact decoded body. For a refused row, the most that may have been
  // handed out before the fault; empty means not a single byte.
  std::string data = "";
  // Bytes after the body that belong to the next request.
  std::string rest = "";
  // Counts decoded bytes, not framing: chunks of 3 and 1 fit a limit of 4, though that body takes
  // 19 bytes as sent, while chunks of 3 and 2 do not.
  std::uint64_t limit = 1 << 20;
};

std::vector<ChunkedCase> chunkedCases() {
  using F = HttpFault;
  // In the row of hex sizes, 000a, A and 1 mean 10, 10 and 1, so 21 bytes come out. The
  // overflowing size has 17 digits and equals 2 to the 64th, one more than 64 bits hold; its row
  // sets the largest limit there is, so that the limit cannot be what refuses it.
  return {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", F::None, "hello"},
      {"no chunk", "0\r\n\r\n", F::None, ""},
      {"hex sizes in both cases, leading zeros", "000a\r\n0123456789\r\nA\r\nabcdefghij\r\n1\r\n!\r\n00\r\n\r\n",
       F::None, "0123456789abcdefghij!"},
      {"extensions skipped", "5;a=b;q=\"x \\\"y\\\\\" ; c\t;d = e\r\nhello\r\n0;last=\"\"\r\n\r\n", F::None, "hello"},
      {"trailers dropped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nConnection: close, x\r\nEmpty:\r\n\r\n", F::None, "abc"},
      {"the next request stays", "2\r\nab\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", F::None, "ab", "GET / HTTP/1.1\r\n\r\n"},
      {"exactly the limit", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", F::None, "abcd", "", 4},

      {"size not hex", "zz\r\nab\r\n0\r\n\r\n", F::BadChunkSize},
      {"no size", "\r\n", F::BadChunkSize},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", F::BadChunkSize},
      {"size overflowing", "10000000000000000\r\n", F::BadChunkSize, "", "", ~0ull},
      {"size with a sign", "+5\r\nhello\r\n0\r\n\r\n", F::BadChunkSize},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", F::BadLineEnding},
      {"CR without LF after the size", "5\rhello\r\n0\r\n\r\n", F::BadLineEnding},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", F::BadChunkEnd, "hello"},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", F::BadChunkEnd, "hello"},
      {"blank then line end after the size", "5 \r\nhello\r\n0\r\n\r\n", F::BadChunkExtension},
      {"semicolon without a name", "5;\r\nhello\r\n0\r\n\r\n", F::BadChunkExtension},
      {"blank after a name, then line end", "5;a \r\nhello\r\n0\r\n\r\n", F::BadChunkExtension},
      {"equals without a value", "5;a=\r\nhello\r\n0\r\n\r\n", F::BadChunkExtension},
      {"junk after the size", "5x\r\nhello\r\n0\r\n\r\n", F::BadChunkExtension},
      {"a line end in a quoted value", "5;a=\"x\r\ny\"\r\nhello\r\n0\r\n\r\n", F::BadChunkExtension},
      {"a control in a quoted value", "5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", F::ControlInChunkExtension},
      {"an extension too long", "1;" + std::string(ChunkedDecoder::maxExtensionBytes, 'e') + "\r\nx\r\n0\r\n\r\n",
       F::ChunkExtensionTooLong},
      {"a chunk over the limit", "5\r\nhello\r\n0\r\n\r\n", F::BodyTooLarge, "", "", 4},
      {"chunks adding up over the limit", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", F::BodyTooLarge, "abc", "", 4},
      {"Content-Length as a trailer", "0\r\nContent-Length: 5\r\n\r\n", F::BadTrailer},
      {"Transfer-Encoding as a trailer", "0\r\ntransfer-encoding: chunked\r\n\r\n", F::BadTrailer},
      {"a trailer without a colon", "0\r\nX\r\n\r\n", F::BadTrailer},
      {"a blank before a trailer's colon", "0\r\nX : y\r\n\r\n", F::BadTrailer},
      {"a control in a trailer", "0\r\nX: \x01\r\n\r\n", F::BadTrailer},
      {"a bare LF in a trailer", "0\r\nX: a\nY: b\r\n\r\n", F::BadTrailer},
      {"a bad Connection trailer", "0\r\nConnection: a b\r\n\r\n", F::BadTrailer},
      {"a folded trailer", "0\r\nX: a\r\n b\r\n\r\n", F::ObsFold},
      {"a bare LF ending the trailers", "0\r\n\n", F::BadLineEnding},
      {"trailers too large", "0\r\nX: " + std::string(ChunkedDecoder::maxTrailerBytes, 'v') + "\r\n\r\n",
       F::TrailersTooLarge},
  };
}

struct Decoded {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::NeedMore;
  std::string data;
  std::size_t consumed = 0;  // of all the bytes given, up to the body's end when done
  HttpFault fault = HttpFault::None;
};

// Unlike the head parser, the decoder gets each byte once: a piece holds just the bytes since the
// last end, and anything half read must live on in the decoder. `ends` must not fall; a repeated
// end gives an empty piece.
Decoded decodeInPieces(const ChunkedCase& c, const std::vector<std::size_t>& ends) {
  ChunkedDecoder decoder(c.limit);
  Decoded out;
  std::size_t from = 0;
  for (std::size_t end : ends) {
    // A piece of its own, so that a view kept past its call would show.
    std::string piece = c.bytes.substr(from, end - from);
    std::size_t used = 0;
    out.status = decoder.decode(piece, used, [&](std::string_view data) { out.data += data; });
    out.consumed += used;
    // Moves on by the whole piece and not by `used`. This holds because a decoder that wants more
    // has taken all it was given, which the test of unfinished bodies checks.
    from = end;
    // Done can come in the middle of a piece. In the row with a second request, given whole,
    // `used` is 12, and the bytes from GET on must not go into the decoder.
    if (out.status != ChunkedDecoder::Status::NeedMore) break;
  }
  out.fault = decoder.fault();
  return out;
}

// How much a refused run hands out may depend on the cut, but it must be a start of the row's
// data. For the chunk of 5 that holds "hello!", both "hel" and "hello" pass, while "hello!" would
// be compared with "hello" and fail.
void expectDecoded(const ChunkedCase& c, const Decoded& d) {
  if (c.fault == HttpFault::None) {
    ASSERT_EQ(d.status, ChunkedDecoder::Status::Done) << faultName(d.fault);
    EXPECT_EQ(d.data, c.data);
    EXPECT_EQ(c.bytes.substr(d.consumed), c.rest);
  } else {
    ASSERT_EQ(d.status, ChunkedDecoder::Status::Refused);
    EXPECT_EQ(faultName(d.fault), faultName(c.fault));
    // Data before the fault may have been handed out, never data after it.
    EXPECT_EQ(d.data, c.data.substr(0, d.data.size()));
  }
}

TEST(ChunkedDecoder, TableWholeByteByByteAndInEverySplit) {
  for (const ChunkedCase& c : chunkedCases()) {
    SCOPED_TRACE(c.name);
    std::size_t n = c.bytes.size();
    expectDecoded(c, decodeInPieces(c, {n}));
    // Trying every cut costs about n runs over n bytes, so longer rows are decoded just once,
    // whole.
    if (n < 1000) {
      std::vector<std::size_t> ends;
      for (std::size_t i = 1; i <= n; ++i) ends.push_back(i);
      expectDecoded(c, decodeInPieces(c, ends));
      // Split 0 begins with an empty piece, which must neither finish nor refuse the body. At
      // split n the first piece is the whole input, and its verdict ends the run before the empty
      // second one.
      for (std::size_t split = 0; split <= n; ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        expectDecoded(c, decodeInPieces(c, {split, n}));
      }
    }
  }
}

TEST(ChunkedDecoder, AnUnfinishedBodyWaits) {
  // Cut after a size, in the data, between CR and LF, in a quoted extension, and after the last
  // chunk, where the body still needs the blank line that closes it, with or without trailers.
  for (std::string unfinished : {"5", "5\r\nhel", "5\r\nhello\r", "5;a=\"b", "0\r\n", "0\r\nX: y\r\n"}) {
    ChunkedDecoder decoder(100);
    std::size_t used = 0;
    EXPECT_EQ(decoder.decode(unfinished, used, [](std::string_view) {}), ChunkedDecoder::Status::NeedMore)
        << unfinished;
    // All of it is taken, even a lone CR or half a quoted value, so a caller can drop these bytes
    // and later give just the new ones.
    EXPECT_EQ(used, unfinished.size());
  }
}

}  // namespace
