// Which content coding an answer goes out in, and the entity tags that let a
// client revalidate it. One module for the compiled-in files, the site's
// files and the generated pages, so any way of holding content (files read
// per request, a snapshot in memory) plugs into the same rules.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace ostrivo {

enum class Coding : unsigned char { Identity, Gzip, Brotli };

// The Content-Encoding value ("gzip", "br"); empty for identity.
std::string_view codingName(Coding coding);
// The file name suffix of a precompressed sibling (".gz", ".br"); empty for identity.
std::string_view codingSuffix(Coding coding);

struct OfferedCodings {
  bool gzip = false;
  bool brotli = false;
};

// The coding to answer in, chosen by the request's Accept-Encoding value
// among those offered: the highest q-value wins, brotli before gzip before
// identity on a tie; "*" stands for every coding not named; identity competes
// only when named (or through "*"), else it is the fallback. A missing or
// empty value and malformed elements (ignored) end in identity at worst:
// never an error, identity is sent when nothing else fits.
Coding negotiateCoding(std::string_view acceptEncoding, OfferedCodings offered);

// HTML, CSS, JavaScript, JSON, SVG, XML, plain text and HLS playlists: the
// types worth compressing. Images, video, archives and fonts are already
// compressed.
bool compressibleType(std::string_view contentType);

// Bodies below this size are sent as they are: the saving is below a packet.
constexpr std::size_t kCompressMinSize = 1024;
// Levels for compressing on the fly, measured with bench/compress-levels.mjs
// on the demo's pages: gzip 1 (nginx's default) costs about a third of level 6
// for a few per cent more bytes; brotli 4 is the first quality clearly
// smaller than gzip 1 (about a tenth) at a cost still close to it, while 5 and
// up cost more for little and 11 costs milliseconds.
constexpr int kGzipFastLevel = 1;
constexpr int kBrotliFastQuality = 4;

// The body in the coding, at the fast levels above.
std::string compressFast(Coding coding, std::string_view data);

// Hexadecimal digits of a content digest kept in an entity tag: 64 bits tell
// versions of one resource apart, and every revalidation carries the tag.
constexpr std::size_t kEntityTagDigits = 16;
// A quoted tag for one coding of a resource whose identity form has the
// opaque tag `base` (without quotes): "base", "base-gz", "base-br".
std::string codedEntityTag(std::string_view base, Coding coding);

// Adds "Accept-Encoding" to the answer's Vary header (once).
void varyOnAcceptEncoding(Context& ctx);

// Finishes a generated answer held in ctx.res (a page rendered anew on every
// request): a 200 gets a strong entity tag from its bytes, so a browser that
// holds the same page is answered 304 without the body; then the body is
// compressed on the fly when its type is worth it, it is large enough, and
// the client accepts a coding. Never compressed: a byte range, an answer
// already coded, a HEAD answer (its body is never sent). Answers that carry
// a secret beside text the client chose (login tokens: the BREACH attack)
// must not be passed here.
// `known` gives what an earlier finishing of the same bytes found (a kept
// page): the tag base, the body itself held in memory (then ctx.res holds
// none, and the answer is written from the held bytes, not from a copy), and
// the body in a coding.
struct GeneratedForms {
  std::string base;      // empty: taken from the bytes
  SharedBytes identity;  // null: the body is ctx.res's
  // Only with `identity`; empty: compressed now. A null form: the coding
  // makes it no smaller.
  std::function<SharedBytes(Coding)> coded;
};
void finishGeneratedAnswer(Context& ctx, const GeneratedForms& known = {});

// While it lives, the 200 answer that this thread finishes is also kept here
// as a client that accepts no coding and holds no tag would get it.
class GeneratedAnswerTap {
 public:
  GeneratedAnswerTap();
  ~GeneratedAnswerTap();
  GeneratedAnswerTap(const GeneratedAnswerTap&) = delete;
  GeneratedAnswerTap& operator=(const GeneratedAnswerTap&) = delete;
  std::optional<Response> identity;
  std::string base;  // its entity tag base

 private:
  GeneratedAnswerTap* outer_;
};

// While it lives, a 200 HTML answer that this thread finishes as a
// generated answer gets `element` before its last closing body tag (at its
// end when it has none), before its tag is taken from its bytes.
class GeneratedPageAddition {
 public:
  explicit GeneratedPageAddition(std::string element);
  ~GeneratedPageAddition();
  GeneratedPageAddition(const GeneratedPageAddition&) = delete;
  GeneratedPageAddition& operator=(const GeneratedPageAddition&) = delete;
  const std::string& element() const { return element_; }

 private:
  std::string element_;
  GeneratedPageAddition* outer_;
};

// The opaque tag of a generated body: the first digits of its SHA-256.
std::string entityTagBase(std::string_view body);

}  // namespace ostrivo
