// A request from the network without sockets: the request head is built from
// the input and read by Beast's parser as the server reads it, then the path
// and query go through the same decoding, site and language choice, the
// router and the answers with byte ranges.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.hpp"
#include "handlers/static_files.hpp"
#include "http/context.hpp"
#include "http/h1/request_head.hpp"
#include "http/router.hpp"
#include "site/site.hpp"

using namespace ostrivo;

namespace {

// The route table of the server; the file route answers with one of two
// files of the working directory (an empty one and one of 1,000 bytes).
const Router& router() {
  static const Router r = [] {
    Router router;
    Handler bytes = [](Context& ctx) {
      serveFile(ctx, ctx.param("filepath").size() % 3 == 0 ? "files/empty.txt" : "files/bytes.txt");
    };
    Handler lang = [](Context& ctx) { ctx.send(Status::Ok, "text/plain", chooseLanguage(ctx)); };
    MiddlewareChain chain{
        [](Context& ctx) { return !hasDotDotElement(ctx.path) || (ctx.sendEmpty(Status::BadRequest), false); }};
    router.setNotFound(chain, [](Context& ctx) { ctx.send(Status::NotFound, "text/plain", "404"); });
    router.handle({Method::Get, Method::Head}, "/fixed/*filepath", chain, bytes);
    router.handle({Method::Get}, "/favicon.ico", chain, lang);
    router.handle({Method::Get}, "/", chain, lang, Run::OnWorkers);
    router.handle({Method::Get}, "/pages/:lang", chain, lang, Run::OnWorkers);
    router.handle({Method::Get}, "/pages1/:lang", chain, lang, Run::OnWorkers);
    router.handle({Method::Get}, "/page/:lang/:product", chain, lang, Run::OnWorkers);
    router.handle({Method::Get}, "/movie/:lang/:product", chain, lang);
    router.handle({Method::Delete}, "/quarn/:id", chain, lang, Run::OnWorkers);
    router.handle({Method::Post}, "/upload", chain, lang, Run::Inline, Body::Streamed);
    router.handle({Method::Get, Method::Post}, "/ws", chain, lang);
    return router;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Sites in a private working directory: one with two languages, one with
  // none, and the fallback.
  char dir[] = "/tmp/ostrivo-fuzz-request-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
  static std::string made = dir;
  std::atexit([] { std::filesystem::remove_all(made); });
  std::filesystem::create_directories("pub");
  std::filesystem::create_directories("example.org");
  std::filesystem::create_directories("localhost:8080");
  std::ofstream("pub/corp_en.txt") << "Pub";
  std::ofstream("example.org/corp_jp.txt") << "Example";
  std::ofstream("example.org/corp_tw.txt") << "Example";
  std::filesystem::create_directories("files");
  std::ofstream("files/empty.txt").flush();
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  std::ofstream("files/bytes.txt") << bytes;
  // A fixed time, so that If-Modified-Since inputs can fall on either side.
  for (const char* name : {"files/empty.txt", "files/bytes.txt"}) {
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    if (::utimes(name, times) != 0) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  std::string method = methods[in.ConsumeIntegralInRange<int>(0, 5)];
  std::string target = in.ConsumeRandomLengthString(200);
  std::string host = in.ConsumeRandomLengthString(40);
  std::string acceptLanguage = in.ConsumeRandomLengthString(60);
  std::string range = in.ConsumeRandomLengthString(60);
  std::string since = in.ConsumeRandomLengthString(40);
  std::string accept = in.ConsumeRemainingBytesAsString();

  // Language choice and path cleaning also on their own, with any bytes.
  std::string code = langFromAcceptLanguage(acceptLanguage);
  if (code != "en" && code != "cn" && code != "tw" && code != "jp") std::abort();
  for (bool plus : {false, true}) {
    auto decoded = percentDecode(target, plus);
    if (decoded && decoded->size() > target.size()) std::abort();
  }
  hasDotDotElement(target);
  std::string site = siteDirectoryOf(host);
  if (site != "pub" && (site.find('/') != std::string::npos || site == ".." || site == ".")) std::abort();

  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept-Language: " +
                     acceptLanguage + "\r\nRange: " + range + "\r\nIf-Modified-Since: " + since +
                     "\r\nAccept: " + accept + "\r\n\r\n";
  RequestHeadParser parser;
  if (parser.parse(head) != RequestHeadParser::Status::Complete) return 0;

  Context ctx;
  const RequestHead& parsed = parser.head();
  ctx.req.setHead(parsed.method(), parsed.target(), parsed.version(), parsed.keepAlive());
  for (const HeadField& f : parsed) ctx.req.addField(f.name, f.value);
  if (!readTarget(ctx)) return 0;
  router().streamsBody(ctx);
  router().dispatch(ctx);
  if (ctx.deferred) ctx.deferred(ctx);
  if (ctx.res.status == Status::PartialContent) {
    // A partial answer names a range inside the file and carries exactly it.
    std::string_view cr = ctx.res.header("Content-Range");
    unsigned long long first = 0, last = 0, total = 0;
    if (std::sscanf(std::string(cr).c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3) std::abort();
    if (first > last || last >= total || ctx.res.bodySize() != last - first + 1) std::abort();
  }
  return 0;
}
