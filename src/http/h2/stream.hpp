// The parts of the HTTP/2 codec share these: the record of one stream (its
// request as it arrives, its answer's body as it leaves), the connection's
// end of a stream of events, and the frame figures and helpers of the glue.
// Only the codec's own files include it.
#pragma once
#include "prelude.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <list>

#include "http/h2/codec.hpp"

namespace ostrivo {

struct Http2Codec::Stream {
  std::int32_t id = 0;
  Clock::time_point started;
  std::string authority, cookie;
  std::size_t headSize = 0;  // decoded, as SETTINGS_MAX_HEADER_LIST_SIZE counts
  bool headTooLarge = false;
  bool requestComplete = false;  // the peer's side has ended
  bool peerReset = false;        // by the peer's RST_STREAM
  bool tooLarge = false;         // the body is over the limit and is dropped
  bool dispatched = false;       // the chain has the request
  bool answered = false;         // the answer's head is submitted
  std::uint64_t received = 0;    // body bytes
  std::uint64_t bodyLimit = kRequestBodyLimit;  // the route's (Router::bodyLimitOf)
  // The request fills its context's request as it arrives. Set by
  // newStream(): a kept one comes with its context.
  std::shared_ptr<Context> ctx;
  bool prepared = false, targetServed = false;  // the target read (once)
  std::shared_ptr<BodySink> sink;  // a streamed body's destination

  // The answer's body: held bytes, a range of a file or a stream of events.
  enum class Source { None, Bytes, File, Events } source = Source::None;
  std::string bytes;
  std::uint64_t bytesSent = 0;
  BodyRange file;
  std::uint64_t fileSent = 0;
  // A list, not a deque: an empty one costs no allocation, and most streams
  // never have an event.
  std::list<std::string> events;
  std::size_t eventOffset = 0;  // of events.front()
  std::size_t eventBytes = 0;   // queued and not yet taken into a frame
  bool eventsEnded = false;
  Clock::time_point lastEvent;
  std::function<void()> eventsClosed;
  BudgetHold eventsPlace;  // the client's place for a stream of events

  // A stream of events with bytes, or its end, still to send.
  bool eventsWaiting() const { return source == Source::Events && (!events.empty() || eventsEnded); }
};

// The connection's end of a stream of events; holds the codec weakly.
class Http2Codec::EventStream : public AnswerStream {
 public:
  EventStream(std::weak_ptr<Http2Codec> codec, asio::any_io_executor executor, std::int32_t id)
      : codec_(std::move(codec)), executor_(std::move(executor)), id_(id) {}
  void send(std::string piece) override { post(std::move(piece), false); }
  void end() override { post({}, true); }

 private:
  void post(std::string piece, bool end) {
    asio::post(executor_, [codec = codec_, id = id_, piece = std::move(piece), end]() mutable {
      if (auto self = codec.lock()) self->queueEvent(id, std::move(piece), end);
    });
  }
  std::weak_ptr<Http2Codec> codec_;
  asio::any_io_executor executor_;
  std::int32_t id_;
};

namespace h2 {

constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 24;

inline std::string_view bytesView(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The next DATA frame of bytes held in memory: its length, and the flags
// that have the session leave the bytes where they are (sendData appends
// them to the output) instead of copying them into a frame of its own.
inline ssize_t nextHeldFrame(std::string_view held, std::uint64_t& sent, std::size_t length, std::uint32_t* flags) {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, held.size() - sent));
  sent += n;
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (sent == held.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The session's reader of an answer's body (callbacks.cpp).
ssize_t readAnswerBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                       std::uint32_t* flags, nghttp2_data_source* source, void* user);

}  // namespace h2

}  // namespace ostrivo
