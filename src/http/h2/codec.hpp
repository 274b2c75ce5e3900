// The protocol side of an HTTP/2 (RFC 9113) connection. Framing, HPACK and
// flow control are libnghttp2's; this is the glue between its session and
// the request steps that HTTP/1.1 uses too.
#pragma once
#include "prelude.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "http/request_steps.hpp"
#include "http/router.hpp"

struct nghttp2_session;
struct nghttp2_session_callbacks;

namespace ostrivo {

// What an HTTP/2 connection may ask of the server.
struct Http2Limits {
  std::uint64_t bodyLimit = kRequestBodyLimit;
  std::uint32_t maxStreams = 100;
  // The request head of a stream, its fields decoded, and the frames that
  // carry it: the same bound as an HTTP/1.1 head.
  std::size_t headLimit = 64 * 1024;
  // Frames that move no request forward (stream resets, pings, settings,
  // empty frames) are allowed this many at once, and this many more per
  // second; past that the connection gets GOAWAY.
  std::uint64_t idleFrameBurst = 1000;
  std::uint64_t idleFramesPerSecond = 33;
  // The budget and the client the connection's streams are counted for.
  ClientPlaces client;
};

// One HTTP/2 connection's protocol side, without its socket: bytes in,
// bytes out. Requests run through the router inline or on the workers
// (answers come back through `executor`), as over HTTP/1.1. Everything runs
// on the connection's event loop (one thread runs it).
class Http2Codec : public std::enable_shared_from_this<Http2Codec> {
 public:
  using Clock = std::chrono::steady_clock;
  // What the connection around the codec provides.
  struct Hooks {
    // Output waits (an answer from the workers, an event): flush soon.
    std::function<void()> wake;
    // Whether the connection has no request in flight, for the budget and
    // shutdown.
    std::function<void(bool waiting)> waitingChanged;
  };

  Http2Codec(const Router& router, Http2Limits limits, std::string remote, asio::any_io_executor executor, Hooks hooks);
  ~Http2Codec();
  Http2Codec(const Http2Codec&) = delete;
  Http2Codec& operator=(const Http2Codec&) = delete;

  // Sends the server's SETTINGS; call once before the rest.
  void start();
  // Takes bytes read from the peer. False when the connection must end
  // (after what is pending has been sent). `arrival`: the stamp taken when
  // the read that brought them returned (contentArrivalStamp), or 0.
  bool receive(const char* data, std::size_t size, std::uint64_t arrival = 0);
  // The next bytes to send, a batch of frames (about 64 KiB at most), empty
  // when none wait; valid until the next call.
  std::string_view output();
  // Between batches (the last one sent): gives back the batch's memory.
  void releaseIdleBuffers();
  // False once the connection has nothing more to do (GOAWAY exchanged and
  // every stream done, or a fatal error).
  bool alive() const;
  // Graceful end: GOAWAY, the streams in flight finish, no new ones start;
  // streams of events end.
  void goAway();
  // Ends the connection at once with GOAWAY and the given error code.
  void terminate(std::uint32_t errorCode);

  // What the connection's time limits look at.
  std::size_t openStreams() const { return streams_.size(); }
  std::optional<Clock::time_point> headOpenSince() const { return headStarted_; }
  bool receivingBody() const;
  Clock::time_point lastBodyProgress() const { return bodyProgress_; }
  bool sendingAnswers() const;
  Clock::time_point lastSendProgress() const { return sendProgress_; }
  // Bytes of request bodies taken, and of answers' bodies handed out, so far.
  std::uint64_t bodyBytesReceived() const { return bodyBytes_; }
  std::uint64_t answerBytesSent() const { return answerBytes_; }
  Clock::time_point lastActivity() const { return activity_; }
  // Answers 408 to every stream whose body is still awaited: the
  // connection's bodies arrive slower than the minimum rate.
  void answerSlowBodies();
  // Ends streams of events that have sent nothing since `before`.
  void endEventStreamsIdleSince(Clock::time_point before);

 // The session's callbacks (callbacks.cpp): named here for the codec's own
  // files, the only ones that see its definition.
  struct Callbacks;

  // The closed streams' records kept for the next streams on this thread
  // (see kSpareStreams).
  static std::size_t spareStreamsOnThisThread() { return spareStreams().size(); }

 private:
  struct Stream;
  friend struct Callbacks;
  // Hands the session its callbacks (callbacks.cpp).
  static void setCallbacks(nghttp2_session_callbacks* callbacks);
  class EventStream;

  // Streams come and go by the thousand a second on a busy connection: a
  // closed stream's record and context (with the request's and the answer's
  // buffers) are kept for the next stream on this thread, a few dozen at
  // most, rather than freed and allocated again. They go once the thread's
  // last HTTP/2 connection has ended, so that a burst of streams on many
  // threads leaves no memory behind.
  static constexpr std::size_t kSpareStreams = 64;
  struct SpareStreams {
    std::vector<std::unique_ptr<Stream>> records;
    std::size_t codecs = 0;  // running on the thread
  };
  static SpareStreams& threadSpares();
  static std::vector<std::unique_ptr<Stream>>& spareStreams() { return threadSpares().records; }
  static std::unique_ptr<Stream> newStream();
  static void keepSpare(std::unique_ptr<Stream> stream);
  Stream* find(std::int32_t id);
  void startRequest(Stream& stream);
  void updateInFlight();
  void bodyEnded(Stream& stream);
  void endStreamedBody(Stream& stream, BodySink::End end);
  // Submits the answer in the stream's context; `framing` from finishAnswer,
  // or none for an answer without a length (an error before the chain, a
  // stream of events).
  void submitAnswer(Stream& stream, std::optional<AnswerFraming> framing = std::nullopt);
  // Makes the stream's context ready for the chain (its target read), once.
  void prepare(Stream& stream);
  void dispatchReady();
  void dispatch(Stream& stream);
  void respond(Stream& stream);
  void openEvents(Stream& stream);
  void queueEvent(std::int32_t id, std::string piece, bool end);
  void spendIdleFrame();
  void closeStream(std::int32_t id);

  // The peer's frames on streams that are not open (RFC 9113, 5.1): the
  // library keeps no closed streams, so the codec remembers the last few
  // and the stream ids the peer skipped, and judges DATA and HEADERS on them
  // and PRIORITY frames (which the library drops unread) itself.
  enum class Closed : std::uint8_t { Unknown, PeerEnded, PeerReset, NeverOpened };
  // Feeds the session, stopping after each PRIORITY frame to judge it.
  bool feed(const char* data, std::size_t size);
  std::int32_t headWord(std::size_t from) const;  // a stream id in the scanned head
  void noteNewStream(std::int32_t id);
  void judgeFrameOnClosedStream(std::uint8_t type, std::int32_t id);
  void judgePriority(std::int32_t id, std::int32_t dependsOn);
  Closed howClosed(std::int32_t id) const;

  // Where the scan of the peer's bytes is: the client's preface, a frame
  // head (a PRIORITY frame's fields included) being collected, or the rest
  // of a payload being passed over.
  std::size_t prefaceLeft_ = 24;
  std::uint8_t scanHead_[9 + 5];
  std::size_t scanHave_ = 0;
  std::size_t scanSkip_ = 0;
  std::int32_t highestPeerStream_ = 0;
  struct ClosedStream {
    std::int32_t id = 0;
    Closed how = Closed::Unknown;
  };
  static constexpr std::size_t kRememberedClosed = 64;
  std::array<ClosedStream, kRememberedClosed> closed_{};
  std::size_t closedNext_ = 0;
  // Ranges [first, last] of stream ids the peer passed over (few: clients
  // count up by two); the oldest goes when there are too many.
  static constexpr std::size_t kRememberedSkips = 16;
  std::vector<std::pair<std::int32_t, std::int32_t>> skipped_;

  const Router& router_;
  Http2Limits limits_;
  std::string remote_;
  asio::any_io_executor executor_;
  Hooks hooks_;
  nghttp2_session* session_ = nullptr;
  // The batch output() hands out; frames of held bytes are put together in
  // it, not in the session. While the session has more to send, a batch is
  // cut at a whole number of TLS records (16 KiB of plaintext each) and the
  // rest leads the next one: a peer then decrypts full records, not a short
  // one at the end of every batch.
  static constexpr std::size_t kOutputBatch = 64 * 1024;
  static constexpr std::size_t kRecordPlaintext = 16 * 1024;
  std::string output_;
  std::size_t handedOut_ = 0;  // how much of output_ the last batch was (the rest is carried)
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  Stream* lastFound_ = nullptr;      // by find(), among streams_
  std::vector<std::int32_t> ready_;  // heads complete, to dispatch after the read
  std::size_t inFlight_ = 0;
  // Open streams that answer with events: they do not count as in flight.
  std::size_t eventStreams_ = 0;
  bool fatal_ = false;
  bool goingAway_ = false;
  bool terminated_ = false;    // GOAWAY with an error: nothing more is read
  std::size_t headBytes_ = 0;  // of the header block being read, frames included
  std::optional<Clock::time_point> headStarted_;
  Clock::time_point bodyProgress_, sendProgress_, activity_;
  // The time limits' marks above need no finer clock than one reading per
  // read or batch of output: the frames and streams of one turn share it.
  struct Turn;
  bool inTurn_ = false;
  Clock::time_point turnStarted_;
  Clock::time_point turnNow() const { return inTurn_ ? turnStarted_ : Clock::now(); }
  std::uint64_t bodyBytes_ = 0, answerBytes_ = 0;
  double idleFrameTokens_;
  Clock::time_point idleFrameRefill_;
};

}  // namespace ostrivo
