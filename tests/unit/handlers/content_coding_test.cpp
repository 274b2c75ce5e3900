// Content coding: the Accept-Encoding choice, If-None-Match, generated
// answers compressed when worth it, and the compiled-in files' smaller forms.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "base/digest.hpp"
#include "handlers/conditional.hpp"
#include "handlers/content_coding.hpp"
#include "handlers/embedded.hpp"
#include "http/context.hpp"

using namespace ostrivo;

// Tests how a coding is chosen, how tags are compared, and what both do to an answer. For
// generated answers each case builds a request, fills the answer with send and then calls
// finishGeneratedAnswer, which may compress it or turn it into a 304. Compressed bodies are
// decoded again and compared with the page, and the stored forms of a compiled-in file go through
// the same decoders.
TEST(ContentCoding, AcceptEncodingTable) {
  constexpr Coding I = Coding::Identity, G = Coding::Gzip, B = Coding::Brotli;
  // The first flag offers gzip and the second Brotli. Identity has no flag, because it is the
  // result whenever no offered coding is acceptable.
  const OfferedCodings both{true, true}, gzipOnly{true, false}, none{false, false};
  struct Case {
    const char* acceptEncoding;
    OfferedCodings offered;
    Coding expected;
  } cases[] = {
      {"", both, I},
      {"   ", both, I},
      {"gzip, deflate, br", both, B},
      {"gzip, deflate, br", gzipOnly, G},
      {"gzip, deflate, br", none, I},
      {"br;q=0.5, gzip", both, G},
      {"gzip;q=0.8, br;q=0.9", both, B},
      {"GZIP", both, G},
      {"x-gzip", both, G},
      {"br;q=0", gzipOnly, I},
      {"gzip;q=0, br;q=0", both, I},
      {"*", both, B},
      {"*;q=0.5, br;q=0", both, G},
      {"*;q=0", both, I},  // nothing acceptable: identity all the same
      {"identity", both, I},
      {"identity;q=1, gzip;q=0.5", both, I},
      {"identity;q=0, gzip;q=0.1", both, G},
      {"gzip;q=0.5, identity;q=0.5", both, G},  // a tie goes to the smaller form
      {"deflate, compress", both, I},
      {"gzip;q=2", both, I},        // q above 1: the element is dropped
      {"gzip;q=-1", both, I},
      {"gzip;q=0.1234", both, I},  // more than three decimals
      {"gzip;q=abc, br", both, B},
      {"gzip;q=", both, I},
      {"gzip; Q=0.3 , br ; q = 0.2", both, G},
      {"gzip;level=9", both, G},  // other parameters are ignored
      {",,, ;;; ,gzip,,", both, G},
      {"br;q=1.000", both, B},
      {"br;q=1.001", both, I},
      {"br;q=0.", both, I},
      {"\xff\xfe;q=1", both, I},
  };
  // In "br;q=0.5, gzip" the gzip element has no weight and counts as 1, so it beats 0.5. In
  // "*;q=0.5, br;q=0" the star gives gzip 0.5 while br keeps the 0 of its own element. A malformed
  // weight drops only its own element, so "gzip;q=abc, br" still gives Brotli.
  for (const auto& c : cases)
    EXPECT_EQ(negotiateCoding(c.acceptEncoding, c.offered), c.expected) << "Accept-Encoding: " << c.acceptEncoding;
  // A huge value full of unknown codings costs one pass and ends in identity.
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "zz" + std::to_string(i) + ";q=0.5,";
  EXPECT_EQ(negotiateCoding(huge, both), I);
  // The one known coding stands last with a tiny weight, so G shows that the list is read to its
  // end and that an unlisted identity does not outweigh it.
  EXPECT_EQ(negotiateCoding(huge + "gzip;q=0.01", both), G);
}

TEST(ContentCoding, IfNoneMatchListsStarAndWeakTags) {
  struct Case {
    const char* ifNoneMatch;
    bool holds;
  } cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},  // weak comparison
      {"*", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",\"y\" ,W/\"abc\"", true},
      {"\"abcd\"", false},
      {"abc", false},  // unquoted: not a tag
      {"\"ab", false},
      {"\"x\", garbage, \"abc\"", true},
      {"", false},
      {",,,", false},
      {"\"abc-gz\"", false},  // another coding's tag
  };
  // A broken element is skipped without ending the list, so a good tag after "garbage" still
  // counts. The whole tag must agree: neither "abcd" nor "abc-gz" matches "abc".
  for (const auto& c : cases) EXPECT_EQ(ifNoneMatchHolds(c.ifNoneMatch, "\"abc\""), c.holds) << c.ifNoneMatch;
  EXPECT_EQ(codedEntityTag("abc", Coding::Identity), "\"abc\"");
  // The suffix goes inside the quotes, so the result is still a well-formed tag and differs from
  // that of the plain form.
  EXPECT_EQ(codedEntityTag("abc", Coding::Brotli), "\"abc-br\"");
}

namespace {

// Decodes in a single call, so the result must fit the 1 MiB buffer. With Z_FINISH, Z_STREAM_END
// comes only after the end of the stream was reached; a truncated body fails the check.
std::string gunzip(const std::string& coded) {
  z_stream stream{};
  // 15 is the largest window size, and the added 16 tells zlib to expect a gzip wrapper, so data
  // in the zlib format would be refused.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

std::string unbrotli(std::string_view coded) {
  std::string out(1 << 20, '\0');
  // Goes in as the room available in the buffer and comes back as the number of bytes decoded, to
  // which the buffer is then cut.
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(coded.size(), reinterpret_cast<const uint8_t*>(coded.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

Context codedRequest(std::string_view acceptEncoding, Method method = Method::Get) {
  Context ctx;
  ctx.req.setHead(method == Method::Head ? "HEAD" : "GET", "/", 11, true);
  // An empty argument leaves the field out altogether: a client that sends no Accept-Encoding, not
  // one that sends it empty.
  if (!acceptEncoding.empty()) ctx.req.addField("Accept-Encoding", acceptEncoding);
  return ctx;
}

}  // namespace

TEST(ContentCoding, GeneratedAnswersCompressedOnlyWhenWorthIt) {
  std::string page = "<!doctype html><title>t</title>";
  for (int i = 0; i < 200; ++i) page += "<p>line " + std::to_string(i) + "</p>";
  // Compressed, decodes to the same bytes, and says so.
  for (auto [acceptEncoding, name] : {std::pair{"gzip", "gzip"}, std::pair{"br, gzip", "br"}}) {
    Context ctx = codedRequest(acceptEncoding);
    ctx.send(Status::Ok, "text/html; charset=utf-8", page);
    // Works on the status, type and body that send has stored, so it has to come second.
    finishGeneratedAnswer(ctx);
    EXPECT_EQ(ctx.res.header("Content-Encoding"), name);
    EXPECT_EQ(ctx.res.header("Vary"), "Accept-Encoding");
    EXPECT_LT(ctx.res.body.size(), page.size());
    EXPECT_EQ(std::string(name) == "gzip" ? gunzip(ctx.res.body) : unbrotli(ctx.res.body), page);
  }
  // Left alone: small bodies, images, HEAD, a client without codings, ranges.
  struct Case {
    const char* why;
    std::string body;
    const char* type;
    Method method;
    const char* acceptEncoding;
    // Vary is expected where another Accept-Encoding or method could have brought a compressed
    // body, even if this answer is plain. The small body and the picture stay plain for every
    // client, so they carry none.
    bool vary;
  } cases[] = {
      {"small", "<p>short</p>", "text/html", Method::Get, "gzip", false},
      {"image", page, "image/png", Method::Get, "gzip", false},
      {"head", page, "text/html", Method::Head, "gzip", true},
      {"identity client", page, "text/html", Method::Get, "", true},
  };
  for (const auto& c : cases) {
    Context ctx = codedRequest(c.acceptEncoding, c.method);
    ctx.send(Status::Ok, c.type, c.body);
    finishGeneratedAnswer(ctx);
    EXPECT_EQ(ctx.res.has("Content-Encoding"), false) << c.why;
    EXPECT_EQ(ctx.res.body, c.body) << c.why;
    EXPECT_EQ(ctx.res.has("Vary"), c.vary) << c.why;
  }
  // Revalidation: the tag of the form sent, 304 without a body for it.
  Context first = codedRequest("br");
  first.send(Status::Ok, "text/html", page);
  finishGeneratedAnswer(first);
  std::string tag(first.res.header("ETag"));
  // The last four characters are -br and the closing quote.
  EXPECT_EQ(tag.substr(tag.size() - 4), "-br\"");
  Context again = codedRequest("br");
  again.req.addField("If-None-Match", tag);
  again.send(Status::Ok, "text/html", page);
  finishGeneratedAnswer(again);
  // The full page was sent again, and finishing the answer replaced it. This works only if the
  // same content and coding give the same tag in two separate contexts.
  EXPECT_EQ(again.res.status, Status::NotModified);
  EXPECT_EQ(again.res.header("ETag"), tag);
  Context changed = codedRequest("br");
  changed.req.addField("If-None-Match", tag);
  changed.send(Status::Ok, "text/html", page + "<p>edited</p>");
  finishGeneratedAnswer(changed);
  EXPECT_EQ(changed.res.status, Status::Ok);
  EXPECT_NE(changed.res.header("ETag"), tag);

  Context ranged = codedRequest("gzip");
  // Content-Range counts bytes of the form the part was cut from, so compressing the part
  // afterwards would make the header untrue.
  ranged.res.set("Content-Range", "bytes 0-9/100");
  ranged.send(Status::PartialContent, "text/html", page);
  finishGeneratedAnswer(ranged);
  EXPECT_EQ(ranged.res.body, page);
}

TEST(ContentCoding, CompiledInTextFilesCarryTheirSmallerForms) {
  const EmbeddedFile* css = findEmbeddedFile("css/page.css");
  ASSERT_NE(css, nullptr);
  ASSERT_FALSE(css->gzip.empty());
  ASSERT_FALSE(css->brotli.empty());
  EXPECT_EQ(gunzip(std::string(css->gzip)), css->data);
  EXPECT_EQ(unbrotli(css->brotli), css->data);
  // An empty form means that none is stored. One that is stored must be smaller than the plain
  // data, or sending it would gain nothing.
  for (const EmbeddedFile& file : embeddedFileList()) {
    if (!file.gzip.empty()) {
      EXPECT_LT(file.gzip.size(), file.data.size()) << file.path;
    }
    if (!file.brotli.empty()) {
      EXPECT_LT(file.brotli.size(), file.data.size()) << file.path;
    }
  }
  // Pictures are not compressed again.
  const EmbeddedFile* png = findEmbeddedFile("css/ball.png");
  ASSERT_NE(png, nullptr);
  EXPECT_TRUE(png->gzip.empty() && png->brotli.empty());
  // Tags: one per coding, from the content alone.
  EXPECT_EQ(embeddedEntityTag(*css, Coding::Identity), "\"" + sha256Hex(css->data).substr(0, 16) + "\"");
  EXPECT_NE(embeddedEntityTag(*css, Coding::Gzip), embeddedEntityTag(*css, Coding::Brotli));
}
