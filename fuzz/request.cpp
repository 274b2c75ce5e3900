// A request from the network without sockets: the request head is built from
// the input and read by Beast's parser as the server reads it, then the path
// and query go through the same decoding, site and language choice, the
// router and the answers with byte ranges.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/context.hpp"
#include "server/router.hpp"
#include "server/static_files.hpp"
#include "server/strings.hpp"
#include "site/site.hpp"

using namespace ostrivo;

namespace {

const std::string& fileBytes() {
  static const std::string bytes = [] {
    std::string b;
    for (int i = 0; i < 1000; ++i) b += static_cast<char>('a' + i % 26);
    return b;
  }();
  return bytes;
}

// The route table of the server, with handlers that answer from memory.
const Router& router() {
  static const Router r = [] {
    Router router;
    Handler bytes = [](Context& ctx) {
      std::size_t size = ctx.param("filepath").size() % 3 == 0 ? 0 : fileBytes().size();
      serveBytes(ctx, ctx.param("filepath"), std::string_view(fileBytes()).substr(0, size), 1700000000);
    };
    Handler lang = [](Context& ctx) { ctx.send(http::status::ok, "text/plain", getLang(ctx)); };
    router.setNotFound([](Context& ctx) { ctx.send(http::status::not_found, "text/plain", "404"); });
    router.use([](Context& ctx) { return !hasDotDotElement(ctx.path) || (ctx.sendEmpty(http::status::bad_request), false); });
    router.handle({http::verb::get, http::verb::head}, "/fixed/*filepath", bytes);
    router.handle({http::verb::get}, "/favicon.ico", lang);
    router.handle({http::verb::get}, "/", lang, Run::OnWorkers);
    router.handle({http::verb::get}, "/pages/:lang", lang, Run::OnWorkers);
    router.handle({http::verb::get}, "/pages1/:lang", lang, Run::OnWorkers);
    router.handle({http::verb::get}, "/page/:lang/:product", lang, Run::OnWorkers);
    router.handle({http::verb::get}, "/movie/:lang/:product", lang);
    router.handle({http::verb::delete_}, "/quarn/:id", lang, Run::OnWorkers);
    router.handle({http::verb::post}, "/upload", lang, Run::Inline, Body::Streamed);
    router.handle({http::verb::get, http::verb::post}, "/ws", lang);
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
  std::string site = getHostDirectoryName(host);
  if (site != "pub" && (site.find('/') != std::string::npos || site == ".." || site == ".")) std::abort();

  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept-Language: " +
                     acceptLanguage + "\r\nRange: " + range + "\r\nIf-Modified-Since: " + since +
                     "\r\nAccept: " + accept + "\r\n\r\n";
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  beast::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return 0;

  Context ctx;
  ctx.req = parser.release();
  if (!readTarget(ctx)) return 0;
  router().streamsBody(ctx.req.method(), ctx.originalPath);
  router().dispatch(ctx);
  if (ctx.deferred) ctx.deferred(ctx);
  if (ctx.res.result() == http::status::partial_content) {
    // A partial answer names a range inside the file and carries exactly it.
    std::string_view cr = ctx.res[http::field::content_range];
    unsigned long long first = 0, last = 0, total = 0;
    if (std::sscanf(std::string(cr).c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3) std::abort();
    if (first > last || last >= total || ctx.res.body().size() != last - first + 1) std::abort();
  }
  return 0;
}
