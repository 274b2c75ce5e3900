// HTTP/2 from the network without sockets: the client preface, then the
// input cut at places the input chooses and fed piece by piece to the
// codec, a real nghttp2 session, with the answers taken after each piece.
// The routes answer from memory, from a file (ranges included), take a
// streamed body into a sink, or open a stream of events.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "handlers/static_files.hpp"
#include "http/h2/codec.hpp"
#include "http/router.hpp"

using namespace ostrivo;

namespace {

// Counts what it is given; answers with the count.
struct CountingSink : BodySink {
  std::size_t bytes = 0;
  void write(std::string_view piece) override { bytes += piece.size(); }
  void finish(Context& ctx, End end) override {
    if (end == End::Complete) ctx.send(Status::Ok, "text/plain", std::to_string(bytes));
  }
};

const Router& router() {
  static const Router r = [] {
    Router router;
    MiddlewareChain chain{
        [](Context& ctx) { return !hasDotDotElement(ctx.path) || (ctx.sendEmpty(Status::BadRequest), false); }};
    router.setNotFound(chain, [](Context& ctx) { ctx.send(Status::NotFound, "text/plain", "404"); });
    router.handle({Method::Get}, "/files/*filepath", chain, [](Context& ctx) {
      serveFile(ctx, ctx.param("filepath").size() % 2 ? "files/empty.txt" : "files/bytes.txt");
    });
    router.handle({Method::Get}, "/", chain,
                  [](Context& ctx) { ctx.send(Status::Ok, "text/plain", std::string(ctx.host())); });
    router.handle(
        {Method::Post}, "/upload", chain, [](Context& ctx) { ctx.bodySink = std::make_shared<CountingSink>(); },
        Run::Inline, Body::Streamed);
    router.handle({Method::Get}, "/events", chain, [](Context& ctx) {
      ctx.res.set("Content-Type", "text/event-stream");
      ctx.streamed.opened = [](std::shared_ptr<AnswerStream> stream) {
        stream->send("data: one\n\n");
        stream->end();
      };
      ctx.streamed.closed = [] {};
      ctx.answered = true;
    });
    return router;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/ostrivo-fuzz-http2-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
  static std::string made = dir;
  std::atexit([] { std::filesystem::remove_all(made); });
  std::filesystem::create_directories("files");
  std::ofstream("files/empty.txt").flush();
  std::ofstream("files/bytes.txt") << std::string(100000, 'b');
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  asio::io_context io;
  Http2Limits limits;
  limits.bodyLimit = 4096;
  limits.maxStreams = 8;
  auto codec = std::make_shared<Http2Codec>(router(), limits, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  static const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bool open = codec->receive(preface.data(), preface.size());
  while (open && in.remaining_bytes() > 0) {
    std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(1, 1024);
    std::string piece = in.ConsumeBytesAsString(cut);
    open = codec->receive(piece.data(), piece.size());
    // The events and answers posted back to the connection's loop.
    io.poll();
    io.restart();
    std::size_t sent = 0;
    for (std::string_view out = codec->output(); !out.empty(); out = codec->output()) sent += out.size();
    (void)sent;
  }
  return 0;
}
