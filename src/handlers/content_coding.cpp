/*
 * Chooses a content coding from Accept-Encoding and finishes generated answers with it.
 * finishGeneratedAnswer takes the body from the response or from held bytes, applies a page
 * addition, sets Vary and the entity tag, answers a precondition and only then compresses, so a
 * 304 costs no compression. Additions and taps are scoped objects found through thread-local
 * pointers: they must be alive on the thread that finishes the answer. A coded body is sent only
 * when it is smaller than the plain one.
 */
#include "handlers/content_coding.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/digest.hpp"
#include "base/strings.hpp"
#include "handlers/compress.hpp"
#include "handlers/conditional.hpp"

namespace ostrivo {

namespace {

// A q-value in thousandths: "0", "0.5", "1", "1.000"; nullopt otherwise.
std::optional<int> parseQuality(std::string_view text) {
  // Five characters allow three decimals at most. "0.5" gives 0 + 5 * 100 = 500; "1.001" gives
  // 1001, which the last test refuses.
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int value = (text[0] - '0') * 1000;
  if (text.size() > 1) {
    if (text[1] != '.') return std::nullopt;
    int scale = 100;
    for (char c : text.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      value += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (value > 1000) return std::nullopt;
  return value;
}

// In thousandths. 0 is a refusal and differs from -1, for which negotiateCoding falls back to the
// value of "*".
struct Qualities {
  // -1: not named.
  int gzip = -1, brotli = -1, identity = -1, any = -1;
};

Qualities readAcceptEncoding(std::string_view header) {
  Qualities q;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    // Without a further comma this takes the rest, and header becomes empty, which ends the loop.
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::size_t semicolon = element.find(';');
    std::string coding = lower(trim(element.substr(0, semicolon)));
    if (coding.empty()) continue;
    int quality = 1000;
    bool valid = true;
    if (semicolon != std::string_view::npos) {
      // Parameters: only q counts; a broken q drops the element.
      std::string_view params = element.substr(semicolon + 1);
      while (!params.empty()) {
        std::size_t next = params.find(';');
        std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "q") continue;
        auto parsed = parseQuality(trim(param.substr(eq + 1)));
        if (!parsed) valid = false;
        else quality = *parsed;
        // The first q decides; parameters after it are not read.
        break;
      }
    }
    if (!valid) continue;
    int* slot = nullptr;
    if (coding == "gzip" || coding == "x-gzip") slot = &q.gzip;
    else if (coding == "br") slot = &q.brotli;
    else if (coding == "identity") slot = &q.identity;
    else if (coding == "*") slot = &q.any;
    // A coding named twice keeps its higher value, whatever the order. An unknown coding has no
    // slot and is dropped.
    if (slot) *slot = std::max(*slot, quality);
  }
  return q;
}

}  // namespace

std::string_view codingName(Coding coding) {
  switch (coding) {
    case Coding::Gzip: return "gzip";
    case Coding::Brotli: return "br";
    default: return {};
  }
}

std::string_view codingSuffix(Coding coding) {
  switch (coding) {
    case Coding::Gzip: return ".gz";
    case Coding::Brotli: return ".br";
    default: return {};
  }
}

Coding negotiateCoding(std::string_view acceptEncoding, OfferedCodings offered) {
  if (trim(acceptEncoding).empty() || (!offered.gzip && !offered.brotli)) return Coding::Identity;
  Qualities q = readAcceptEncoding(acceptEncoding);
  // A coding that is not named takes the value of "*", or 0 without one. For "gzip;q=0.5, *;q=0.8"
  // with both offered, gzip gets 500 and brotli and identity 800 each, so brotli is chosen.
  auto quality = [&](int named) { return named >= 0 ? named : std::max(q.any, 0); };
  int brotli = offered.brotli ? quality(q.brotli) : 0;
  int gzip = offered.gzip ? quality(q.gzip) : 0;
  // Identity competes with its own q-value (or that of "*") only when named;
  // unnamed it is the fallback, so "gzip;q=0.8" still means gzip. When
  // everything is excluded identity is sent all the same (an error would help
  // nobody).
  int identity = q.identity >= 0 ? q.identity : std::max(q.any, 0);
  int best = std::max(brotli, gzip);
  // Equal values favour a coded body over identity, and brotli over gzip. A best of 0 means that
  // neither coding is accepted.
  if (best == 0 || best < identity) return Coding::Identity;
  return brotli >= gzip ? Coding::Brotli : Coding::Gzip;
}

bool compressibleType(std::string_view contentType) {
  std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  static constexpr std::array kTypes{
      std::string_view("text/html"),       std::string_view("text/css"),
      std::string_view("text/javascript"), std::string_view("application/javascript"),
      std::string_view("application/json"), std::string_view("image/svg+xml"),
      std::string_view("text/plain"),      std::string_view("text/xml"),
      std::string_view("application/xml"), std::string_view("application/vnd.apple.mpegurl"),
      std::string_view("application/x-mpegurl"), std::string_view("application/manifest+json"),
  };
  return std::any_of(kTypes.begin(), kTypes.end(),
                     [&](std::string_view known) { return equalsIgnoringCase(known, type); });
}

std::string compressFast(Coding coding, std::string_view data) {
  switch (coding) {
    case Coding::Gzip: return gzipCompress(data, kGzipFastLevel);
    case Coding::Brotli: return brotliCompress(data, kBrotliFastQuality);
    default: return std::string(data);
  }
}

// Each coding has a tag of its own, as its bytes differ: the base abc gives "abc", "abc-gz" or
// "abc-br", quotes included.
std::string codedEntityTag(std::string_view base, Coding coding) {
  std::string tag = "\"";
  tag += base;
  if (coding == Coding::Gzip) tag += "-gz";
  if (coding == Coding::Brotli) tag += "-br";
  tag += '"';
  return tag;
}

// Extends a Vary field that is there instead of replacing it; a second call changes nothing.
void varyOnAcceptEncoding(Context& ctx) {
  if (!ctx.res.has("Vary")) {
    ctx.res.set("Vary", "Accept-Encoding");
    return;
  }
  std::string value(ctx.res.header("Vary"));
  if (lower(value).find("accept-encoding") != std::string::npos) return;
  ctx.res.set("Vary", value + ", Accept-Encoding");
}

namespace {
// The innermost live object of each kind on this thread. Each object remembers the one before it
// in outer_ and puts it back when it ends, so they must end in the reverse order of their
// creation, as local variables do.
thread_local GeneratedAnswerTap* tapping = nullptr;
thread_local GeneratedPageAddition* adding = nullptr;

void addToPage(Response& res, const std::string& element) {
  if (res.status != Status::Ok || lower(res.header("Content-Type")).rfind("text/html", 0) != 0) return;
  std::string& body = res.body;
  std::size_t end = lower(body).rfind("</body>");  // a ready-made page may write it in capitals
  // Without a closing tag the element goes at the end of the body.
  body.insert(end == std::string::npos ? body.size() : end, element);
}
}  // namespace

GeneratedPageAddition::GeneratedPageAddition(std::string element) : element_(std::move(element)), outer_(adding) {
  adding = this;
}

GeneratedPageAddition::~GeneratedPageAddition() { adding = outer_; }

GeneratedAnswerTap::GeneratedAnswerTap() : outer_(tapping) { tapping = this; }

GeneratedAnswerTap::~GeneratedAnswerTap() { tapping = outer_; }

std::string entityTagBase(std::string_view body) { return sha256Hex(body).substr(0, kEntityTagDigits); }

void finishGeneratedAnswer(Context& ctx, const GeneratedForms& known) {
  auto& res = ctx.res;
  // The held bytes stay as they are and a copy in the response takes the change. The second call
  // has no held bytes, so it cannot come back here.
  if (known.identity && (adding || tapping)) {
    // Changed or kept again on the way: finished as a body of its own.
    res.body = *known.identity;
    return finishGeneratedAnswer(ctx, GeneratedForms{known.base, nullptr, {}});
  }
  // Ahead of the size test and of the tap, which both have to see the body with the element in it.
  if (adding) addToPage(res, adding->element());
  // Where the body goes out as it is: from the held bytes when there are.
  auto asItIs = [&] {
    // Without held bytes the body is in the response already, and nothing is left to do.
    if (known.identity) ctx.sendHeld(res.status, known.identity, 0, known.identity->size());
  };
  auto status = static_cast<unsigned>(res.status);
  // A part of a body, or none at all: these get no coding, no Vary and no tag here.
  if (status == 206 || status == 204 || status == 304) return asItIs();
  if (res.has("Content-Encoding") || res.has("Content-Range")) return asItIs();
  std::string_view body = known.identity ? std::string_view(*known.identity) : std::string_view(res.body);
  bool getOrHead = ctx.isGet() || ctx.req.method() == Method::Head;
  bool compressible = body.size() >= kCompressMinSize && compressibleType(res.header("Content-Type"));
  // Set even when this answer goes out plain, because another Accept-Encoding could have led to a
  // coded one.
  if (compressible) varyOnAcceptEncoding(ctx);
  // A HEAD request is never coded, so it gets the tag of the plain form.
  Coding coding =
      compressible && ctx.isGet() ? negotiateCoding(ctx.header("Accept-Encoding"), {true, true}) : Coding::Identity;
  std::string base;
  if (status == 200 && getOrHead && !body.empty()) {
    base = known.base.empty() ? entityTagBase(body) : known.base;
    // Kept before the precondition and the coding, so the tap holds the plain 200 answer even when
    // this client gets a 304.
    if (tapping) {
      // The answer as kept: its status, fields and bytes (never a range here).
      tapping->identity.emplace();
      tapping->identity->status = res.status;
      tapping->identity->setFieldLines(res.fieldLines());
      // A tap makes the first step of this function copy held bytes into the response, so the full
      // body is here in either case.
      tapping->identity->body = res.body;
      tapping->identity->set("ETag", codedEntityTag(base, Coding::Identity));
      tapping->base = base;
    }
    std::string etag = codedEntityTag(base, coding);
    res.set("ETag", etag);
    // A generated page has no modification time, and no ranges: its tag
    // is what a precondition can look at.
    if (answerPrecondition(ctx, evaluatePreconditions(ctx.req, Validators{etag, 0}))) return;
  }
  if (coding == Coding::Identity) return asItIs();
  // The tag set above names the coded form; when the plain body goes out after all, the tag has to
  // follow it.
  auto identityAfterAll = [&] {
    if (!base.empty()) res.set("ETag", codedEntityTag(base, Coding::Identity));
    asItIs();
  };
  if (known.identity) {
    SharedBytes coded =
        known.coded ? known.coded(coding) : std::make_shared<const std::string>(compressFast(coding, body));
    if (!coded || coded->size() >= body.size()) return identityAfterAll();
    res.set("Content-Encoding", codingName(coding));
    // Read before the move, since the arguments of one call are evaluated in no fixed order.
    std::size_t size = coded->size();
    ctx.sendHeld(res.status, std::move(coded), 0, size);
    return;
  }
  std::string coded = compressFast(coding, body);
  if (coded.size() >= body.size()) return identityAfterAll();
  res.set("Content-Encoding", codingName(coding));
  res.body = std::move(coded);
}

}  // namespace ostrivo
