// The HTTP/2 glue, driven by nghttp2's own client in memory: bytes from the
// client session go into the codec, the codec's output back to the client.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/context.hpp"
#include "http/h2/codec.hpp"
#include "http/router.hpp"
#include "support/event_route.hpp"

using namespace ostrivo;

namespace {

struct H2Answer {
  std::vector<std::pair<std::string, std::string>> head;
  std::string body;
  bool closed = false;
  std::uint32_t closeCode = 0;
};

class H2Client {
 public:
  explicit H2Client(std::uint32_t initialWindow = 65535) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
          static_cast<H2Client*>(user)->answers_[frame->hd.stream_id].head.emplace_back(
              std::string(reinterpret_cast<const char*>(name), nameLength),
              std::string(reinterpret_cast<const char*>(value), valueLength));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length, void* user) {
          static_cast<H2Client*>(user)->answers_[id].body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
          H2Answer& answer = static_cast<H2Client*>(user)->answers_[id];
          answer.closed = true;
          answer.closeCode = code;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initialWindow};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // A GET with the given fields besides the pseudo-header fields, each
  // sent as a field of its own.
  std::int32_t get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "GET"}, {":scheme", "https"}, {":path", path}, {":authority", "localhost"}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> head;
    for (auto& [name, value] : all)
      head.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    return nghttp2_submit_request(session_, nullptr, head.data(), head.size(), nullptr, nullptr);
  }

  // The connection's receive window grows by `bytes` (it starts at 64 KiB).
  void widenConnectionWindow(std::int32_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, bytes);
  }

  // Moves bytes both ways and runs what the codec posted, until nothing
  // moves. `drains`, when given, gets the sizes of the batches of each
  // drain of the codec's output.
  void exchange(Http2Codec& codec, asio::io_context& io, std::vector<std::vector<std::size_t>>* drains = nullptr) {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0; moved = true)
        codec.receive(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (drains) drains->emplace_back();
      for (std::string_view out; !(out = codec.output()).empty(); moved = true) {
        if (drains) drains->back().push_back(out.size());
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
      }
      io.restart();
      if (io.poll() > 0) moved = true;
      if (!moved) return;
    }
    ADD_FAILURE() << "the exchange never settled";
  }

  H2Answer& answer(std::int32_t id) { return answers_[id]; }

 private:
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Answer> answers_;
};

std::vector<std::string> valuesOf(const H2Answer& answer, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : answer.head)
    if (n == name) values.push_back(v);
  return values;
}

}  // namespace

TEST(Http2Fields, CookiePiecesJoinedAndSetCookieFieldsKeptApart) {
  Router router;
  router.handle({Method::Get}, "/cookies", {}, [](Context& ctx) {
    ctx.res.add("Set-Cookie", "a=1; Path=/");
    ctx.res.add("Set-Cookie", "b=2; Secure");
    ctx.send(Status::Ok, "text/plain", std::string(ctx.header("Cookie")));
  });
  asio::io_context io;
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client;
  // A client may split its cookies into several fields (RFC 9113, 8.2.3):
  // the handler sees one field, the pieces joined with "; ".
  std::int32_t split = client.get("/cookies", {{"cookie", "a=1"}, {"x-between", "y"}, {"cookie", "b=2; c=3"}});
  std::int32_t whole = client.get("/cookies", {{"cookie", "d=4"}});
  std::int32_t none = client.get("/cookies");
  client.exchange(*codec, io);
  EXPECT_EQ(client.answer(split).body, "a=1; b=2; c=3");
  EXPECT_EQ(client.answer(whole).body, "d=4");
  EXPECT_EQ(client.answer(none).body, "");
  // Set-Cookie cannot be joined with commas: each stays a field of its own.
  EXPECT_EQ(valuesOf(client.answer(split), "set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Secure"}));
  EXPECT_EQ(valuesOf(client.answer(split), ":status"), std::vector<std::string>{"200"});
}

TEST(Http2Streams, AStreamAfterAnotherSeesNothingOfItsRequestOrAnswer) {
  // What a handler sees of its request, and an answer field only the first
  // request asks for.
  Router router;
  router.handle({Method::Get}, "/echo/:name", {}, [](Context& ctx) {
    std::string seen = std::string(ctx.method()) + " " + ctx.path + " ?" + ctx.rawQuery;
    ctx.req.forEachField([&](std::string_view name, std::string_view value) {
      seen.append(" ").append(name).append("=").append(value);
    });
    for (const auto& [key, value] : ctx.params) seen += " :" + key + "=" + value;
    if (!ctx.header("x-first").empty()) ctx.res.set("X-First", "yes");
    ctx.send(Status::Ok, "text/plain", seen);
  });
  asio::io_context io;
  // The streams' records outlive their connection on this thread while
  // another connection runs there.
  auto keeper = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  auto exchangeOne = [&](const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    // A codec of its own each time, to take the record the last one left.
    auto codec =
        std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
    codec->start();
    H2Client client;
    std::int32_t first = client.get(path, fields);
    client.exchange(*codec, io);
    H2Answer answer = client.answer(first);
    EXPECT_TRUE(answer.closed) << path;
    return answer;
  };
  H2Answer first = exchangeOne("/echo/one?a=1", {{"x-first", "1"}, {"cookie", "c=1"}});
  EXPECT_EQ(first.body, "GET /echo/one ?a=1 x-first=1 Host=localhost Cookie=c=1 :name=one");
  EXPECT_EQ(valuesOf(first, "x-first"), std::vector<std::string>{"yes"});
  H2Answer second = exchangeOne("/echo/two", {});
  EXPECT_EQ(second.body, "GET /echo/two ? Host=localhost :name=two");
  EXPECT_TRUE(valuesOf(second, "x-first").empty());

  // On one connection too, streams one after the other and side by side.
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client;
  std::int32_t a = client.get("/echo/a", {{"x-first", "1"}});
  client.exchange(*codec, io);
  std::int32_t b = client.get("/echo/b");
  std::int32_t c = client.get("/echo/c?q", {{"x-other", "2"}});
  client.exchange(*codec, io);
  EXPECT_EQ(client.answer(a).body, "GET /echo/a ? x-first=1 Host=localhost :name=a");
  EXPECT_EQ(client.answer(b).body, "GET /echo/b ? Host=localhost :name=b");
  EXPECT_EQ(client.answer(c).body, "GET /echo/c ?q x-other=2 Host=localhost :name=c");
  EXPECT_TRUE(valuesOf(client.answer(b), "x-first").empty());
  EXPECT_TRUE(valuesOf(client.answer(c), "x-first").empty());
}

TEST(Http2Streams, TheRecordsKeptForReuseGoWithTheThreadsLastConnection) {
  Router router;
  router.handle({Method::Get}, "/s/:n", {}, [](Context& ctx) { ctx.send(Status::Ok, "text/plain", "s"); });
  asio::io_context io;
  auto first = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  auto second = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  first->start();
  H2Client client;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(client.get("/s/" + std::to_string(i)));
  client.exchange(*first, io);
  for (std::int32_t id : ids) EXPECT_TRUE(client.answer(id).closed);
  EXPECT_GT(Http2Codec::spareStreamsOnThisThread(), 0u);
  first.reset();
  // Another connection still runs here: the records stay for its streams.
  EXPECT_GT(Http2Codec::spareStreamsOnThisThread(), 0u);
  second.reset();
  EXPECT_EQ(Http2Codec::spareStreamsOnThisThread(), 0u);
}

TEST(Http2Output, BatchesEndAtWholeTlsRecordsWhileMoreWaitsAndLoseNoByte) {
  // Answers of 5,000 bytes, each of its own bytes, many more than one batch.
  Router router;
  router.handle({Method::Get}, "/bytes/:n", {}, [](Context& ctx) {
    ctx.send(Status::Ok, "application/octet-stream", std::string(5000, ctx.param("n")[0]));
  });
  asio::io_context io;
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client(1 << 20);
  client.widenConnectionWindow(1 << 24);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(client.get("/bytes/" + std::string(1, static_cast<char>('a' + i % 26))));
  std::vector<std::vector<std::size_t>> drains;
  client.exchange(*codec, io, &drains);
  // A batch followed by another in the same drain was cut while more
  // waited: it ends at a whole record of 16 KiB. The last of a drain holds
  // the rest, whatever its size.
  std::size_t cut = 0;
  for (const auto& batches : drains) {
    for (std::size_t i = 0; i + 1 < batches.size(); ++i, ++cut) {
      EXPECT_EQ(batches[i] % (16 * 1024), 0u) << "batch " << i << " of " << batches.size();
      EXPECT_GE(batches[i], 48 * 1024u);
    }
  }
  EXPECT_GE(cut, 2u);  // 300,000 bytes of answers cannot go out in one batch
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(client.answer(ids[i]).closed) << i;
    EXPECT_TRUE(client.answer(ids[i]).body == std::string(5000, static_cast<char>('a' + i % 26)))
        << "answer " << i << ": " << client.answer(ids[i]).body.size() << " bytes";
  }
}

TEST(Http2Events, APeerThatNeverOpensItsWindowHoldsABoundedBacklogThenLosesTheStream) {
  Router router;
  EventRoute events;
  events.addTo(router, "/events");
  asio::io_context io;
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client(0);  // no byte of DATA may come
  std::int32_t id = client.get("/events");
  client.exchange(*codec, io);
  ASSERT_TRUE(events.stream);
  EXPECT_EQ(valuesOf(client.answer(id), ":status"), std::vector<std::string>{"200"});
  const std::string piece(64 * 1024, 'e');
  std::size_t sent = 0;
  // Up to the backlog behind the piece being sent, the stream waits for the
  // window, and counts as an answer being sent (the send time limit
  // applies to it).
  for (; sent < piece.size() + kAnswerStreamBacklog; sent += piece.size()) events.stream->send(piece);
  client.exchange(*codec, io);
  EXPECT_FALSE(client.answer(id).closed);
  EXPECT_FALSE(events.closed);
  EXPECT_TRUE(codec->sendingAnswers());
  EXPECT_EQ(client.answer(id).body, "");
  // One piece more: the stream is cancelled and let go.
  events.stream->send(piece);
  client.exchange(*codec, io);
  EXPECT_TRUE(client.answer(id).closed);
  EXPECT_EQ(client.answer(id).closeCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(events.closed);
  EXPECT_FALSE(codec->sendingAnswers());
  // The connection serves on.
  std::int32_t next = client.get("/events");
  client.exchange(*codec, io);
  EXPECT_EQ(valuesOf(client.answer(next), ":status"), std::vector<std::string>{"200"});
}
