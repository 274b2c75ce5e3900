#include "http/h2/codec.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <list>
#include <utility>

#include "platform/files.hpp"
#include "base/log.hpp"
#include "http/request_steps.hpp"
#include "base/strings.hpp"
#include "base/worker_pool.hpp"

namespace ostrivo {

struct Http2Codec::Stream {
  std::int32_t id = 0;
  Clock::time_point started;
  std::string authority, cookie;
  std::size_t headSize = 0;  // decoded, as SETTINGS_MAX_HEADER_LIST_SIZE counts
  bool headTooLarge = false;
  bool requestComplete = false;  // the peer's side has ended
  bool tooLarge = false;         // the body is over the limit and is dropped
  bool dispatched = false;       // the chain has the request
  bool answered = false;         // the answer's head is submitted
  std::uint64_t received = 0;    // body bytes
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

namespace {

constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 24;

Http2Codec& codecOf(void* user) { return *static_cast<Http2Codec*>(user); }

std::string_view bytesView(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Connection-specific fields that HTTP/2 forbids (RFC 9113, 8.2.2).
bool isConnectionField(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "proxy-connection";
}

// The next DATA frame of bytes held in memory: its length, and the flags
// that have the session leave the bytes where they are (sendData appends
// them to the output) instead of copying them into a frame of its own.
ssize_t nextHeldFrame(std::string_view held, std::uint64_t& sent, std::size_t length, std::uint32_t* flags) {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, held.size() - sent));
  sent += n;
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (sent == held.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

// The session's callbacks, with access to the codec.
struct Http2Codec::Callbacks {
  static int beginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    Http2Codec& c = codecOf(user);
    bool headFrame = hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION;
    if (hd->type == NGHTTP2_HEADERS) {
      c.headBytes_ = 0;
      c.headStarted_ = Clock::now();
    } else if (hd->type != NGHTTP2_CONTINUATION) {
      // Only CONTINUATION may follow an unfinished head: whatever head came
      // before (one the session refused included) is over.
      c.headStarted_.reset();
    }
    if (headFrame) {
      // A head is bounded in the bytes that carry it, frame headers
      // included, so that a flood of tiny CONTINUATION frames is too.
      c.headBytes_ += hd->length + kFrameHeaderSize;
      if (c.headBytes_ > c.limits_.headLimit + kFrameHeaderSize) c.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    }
    bool empty = hd->length == 0 && ((hd->type == NGHTTP2_DATA && !(hd->flags & NGHTTP2_FLAG_END_STREAM)) ||
                                     (headFrame && !(hd->flags & NGHTTP2_FLAG_END_HEADERS)));
    if (empty || hd->type == NGHTTP2_PRIORITY) c.spendIdleFrame();
    return 0;
  }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Codec& c = codecOf(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = newStream();
    stream->id = frame->hd.stream_id;
    stream->started = Clock::now();
    c.lastFound_ = stream.get();  // its fields come next
    c.streams_[stream->id] = std::move(stream);
    c.activity_ = Clock::now();
    c.updateInFlight();
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameData, std::size_t nameSize,
                    const std::uint8_t* valueData, std::size_t valueSize, std::uint8_t, void* user) {
    Http2Codec& c = codecOf(user);
    // Trailers carry nothing a handler reads.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = c.find(frame->hd.stream_id);
    if (!stream) return 0;
    stream->headSize += nameSize + valueSize + 32;
    if (stream->headSize > c.limits_.headLimit) stream->headTooLarge = true;
    if (stream->headTooLarge) return 0;  // decoded on (HPACK needs it), kept no more
    std::string_view name = bytesView(nameData, nameSize), value = bytesView(valueData, valueSize);
    if (name == ":method") stream->ctx->req.setMethod(value);
    else if (name == ":path") stream->ctx->req.setTarget(value);
    else if (name == ":authority") stream->authority = value;
    else if (name == "cookie") stream->cookie += (stream->cookie.empty() ? "" : "; ") + std::string(value);
    else if (name.empty() || name[0] != ':') stream->ctx->req.addField(name, value);
    return 0;
  }

  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Codec& c = codecOf(user);
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        c.headStarted_.reset();
        Stream* stream = c.find(frame->hd.stream_id);
        if (!stream) break;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          stream->requestComplete = ends;
          c.startRequest(*stream);
        } else if (ends) {
          c.bodyEnded(*stream);  // trailers end the body
        }
        break;
      }
      case NGHTTP2_DATA:
        if (ends)
          if (Stream* stream = c.find(frame->hd.stream_id)) c.bodyEnded(*stream);
        break;
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c.spendIdleFrame();
        break;
      case NGHTTP2_RST_STREAM:
        // Every stream the peer cancels may have cost work for nothing, and
        // rapid reset (streams opened and cancelled at once) is a flood of
        // them: they spend the budget of frames that do no work, whatever
        // the flood's timing, and past it the connection ends at once.
        c.spendIdleFrame();
        break;
      default: break;
    }
    return 0;
  }

  static int dataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                       void* user) {
    Http2Codec& c = codecOf(user);
    c.bodyProgress_ = Clock::now();
    Stream* stream = c.find(id);
    if (!stream || stream->tooLarge || stream->answered) return 0;  // dropped
    stream->received += size;
    bool over = stream->received > c.limits_.bodyLimit;
    if (stream->sink) {
      if (over) return c.endStreamedBody(*stream, BodySink::End::TooLarge), 0;
      try {
        stream->sink->write(bytesView(data, size));
      } catch (...) {
        c.endStreamedBody(*stream, BodySink::End::Broken);
      }
      return 0;
    }
    if (stream->dispatched) return 0;
    if (over) {
      // Answered 413 at once; the rest of the body is dropped.
      stream->tooLarge = true;
      stream->ctx->req.body.clear();
      c.ready_.push_back(id);
      return 0;
    }
    stream->ctx->req.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int frameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Codec& c = codecOf(user);
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (!ends || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) return 0;
    // Answered before the request's body ended (413, an error): the rest of
    // it is not wanted (RFC 9113, 8.1).
    Stream* stream = c.find(frame->hd.stream_id);
    if (stream && !stream->requestComplete)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int streamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    codecOf(user).closeStream(id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* into, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Http2Codec& c = codecOf(user);
    Stream* stream = c.find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    c.sendProgress_ = Clock::now();
    std::size_t n = 0;
    switch (stream->source) {
      case Stream::Source::None: break;
      case Stream::Source::Bytes: return nextHeldFrame(stream->bytes, stream->bytesSent, length, flags);
      case Stream::Source::File: {
        if (std::string_view held = stream->file.held(); !held.empty())
          return nextHeldFrame(held, stream->fileSent, length, flags);
        std::uint64_t left = stream->file.size() - stream->fileSent;
        ssize_t got = stream->file.readAt(stream->fileSent, into, std::min<std::uint64_t>(length, left));
        // The file shrank under the answer, or failed: the stream is reset.
        if (left > 0 && got <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        stream->fileSent += static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
        if (stream->fileSent == stream->file.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return std::max<ssize_t>(got, 0);
      }
      case Stream::Source::Events:
        while (n < length && !stream->events.empty()) {
          std::string& front = stream->events.front();
          std::size_t take = std::min(length - n, front.size() - stream->eventOffset);
          std::memcpy(into + n, front.data() + stream->eventOffset, take);
          n += take;
          stream->eventOffset += take;
          stream->eventBytes -= take;
          if (stream->eventOffset == front.size()) {
            stream->events.pop_front();
            stream->eventOffset = 0;
          }
        }
        if (n > 0) stream->lastEvent = Clock::now();
        if (n == 0 && !stream->eventsEnded) return NGHTTP2_ERR_DEFERRED;
        if (stream->events.empty() && stream->eventsEnded) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }

  // A DATA frame of held bytes that readBody left in place: its header, then
  // its bytes straight into the output (no padding is ever asked for).
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHead, std::size_t length,
                      nghttp2_data_source*, void* user) {
    Http2Codec& c = codecOf(user);
    Stream* stream = c.find(frame->hd.stream_id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    bool bytes = stream->source == Stream::Source::Bytes;
    std::string_view held = bytes ? std::string_view(stream->bytes) : stream->file.held();
    // readBody counted the frame's bytes as sent when it sized the frame.
    std::uint64_t end = bytes ? stream->bytesSent : stream->fileSent;
    c.output_.append(reinterpret_cast<const char*>(frameHead), kFrameHeaderSize);
    c.output_.append(held.substr(static_cast<std::size_t>(end - length), length));
    // A full batch goes out before the next frame is made.
    return c.output_.size() >= kOutputBatch ? NGHTTP2_ERR_PAUSE : 0;
  }
};

Http2Codec::Http2Codec(const Router& router, Http2Limits limits, std::string remote, asio::any_io_executor executor,
                       Hooks hooks)
    : router_(router),
      limits_(limits),
      remote_(std::move(remote)),
      executor_(std::move(executor)),
      hooks_(std::move(hooks)),
      idleFrameTokens_(static_cast<double>(limits.idleFrameBurst)) {
  activity_ = bodyProgress_ = sendProgress_ = idleFrameRefill_ = Clock::now();
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::beginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::streamClosed);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::sendData);
  // Stream resets spend the budget of frames that do no work (see
  // frameReceived), which ends the connection at once. nghttp2's own limit
  // (on by default, with the same figures) only sends a GOAWAY and reads on,
  // and its budget refills in whole seconds, so it could act a few resets
  // before ours: it stays behind ours, at twice the figures.
  nghttp2_option_set_stream_reset_rate_limit(option, 2 * limits_.idleFrameBurst, 2 * limits_.idleFramesPerSecond);
  // Acknowledgements a peer that does not read makes us queue, and entries
  // in one SETTINGS frame, are bounded.
  nghttp2_option_set_max_outbound_ack(option, 1000);
  nghttp2_option_set_max_settings(option, 32);
  int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) throw std::bad_alloc();
}

Http2Codec::~Http2Codec() {
  // The streams still open end without an answer: their sinks clean up,
  // their event streams' owners hear of it.
  while (!streams_.empty()) closeStream(streams_.begin()->first);
  nghttp2_session_del(session_);
}

void Http2Codec::start() {
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.headLimit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      // RFC 9113 left the priority tree of RFC 7540 behind: without it the
      // library keeps no closed streams and no tree to rebalance for every
      // stream that comes and goes; streams go out by the simpler urgency
      // scheme of RFC 9218 (in the order they came, by default).
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

bool Http2Codec::receive(const char* data, std::size_t size, std::uint64_t arrival) {
  if (fatal_) return false;
  // The streams of this read share one look at the content's changes, or
  // none when a look that began after the read has been taken already.
  ContentArrivalScope arrivalScope(arrival);
  ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  if (used < 0) {
    fatal_ = true;
    return false;
  }
  if (!terminated_) dispatchReady();
  return !fatal_ && !terminated_;
}

std::string_view Http2Codec::output() {
  output_.erase(0, std::exchange(handedOut_, 0));
  // Frames of held bytes are appended by sendData while the session makes
  // them; the others come back here.
  while (!fatal_ && output_.size() < kOutputBatch) {
    const std::uint8_t* data = nullptr;
    std::size_t before = output_.size();
    ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) fatal_ = true;  // what the batch has still goes out
    if (size <= 0 && output_.size() == before) break;
    if (size > 0) output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  bool more = !fatal_ && output_.size() >= kOutputBatch && nghttp2_session_want_write(session_);
  handedOut_ = more ? output_.size() / kRecordPlaintext * kRecordPlaintext : output_.size();
  return std::string_view(output_).substr(0, handedOut_);
}

void Http2Codec::releaseIdleBuffers() {
  output_.erase(0, std::exchange(handedOut_, 0));
  if (output_.empty()) std::string().swap(output_);
}

bool Http2Codec::alive() const {
  return !fatal_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
}

void Http2Codec::goAway() {
  if (goingAway_ || fatal_) return;
  goingAway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  endEventStreamsIdleSince(Clock::time_point::max());
}

void Http2Codec::terminate(std::uint32_t errorCode) {
  goingAway_ = true;
  terminated_ = true;
  nghttp2_session_terminate_session(session_, errorCode);
}

bool Http2Codec::receivingBody() const {
  for (const auto& [id, stream] : streams_)
    // Not yet dispatched, or streamed into a sink: the body is awaited.
    if (!stream->requestComplete && !stream->answered && (!stream->dispatched || stream->sink)) return true;
  return false;
}

bool Http2Codec::sendingAnswers() const {
  // A stream of events counts while it has something to send: one whose
  // peer never opens its window is cut like any other answer.
  for (const auto& [id, stream] : streams_)
    if (stream->answered && (stream->source != Stream::Source::Events || stream->eventsWaiting())) return true;
  return false;
}

void Http2Codec::endEventStreamsIdleSince(Clock::time_point before) {
  for (auto& [id, stream] : streams_) {
    if (stream->source != Stream::Source::Events || stream->eventsEnded || stream->lastEvent >= before) continue;
    if (!stream->eventsWaiting()) sendProgress_ = Clock::now();  // its end starts to wait
    stream->eventsEnded = true;
    nghttp2_session_resume_data(session_, id);
  }
}

Http2Codec::Stream* Http2Codec::find(std::int32_t id) {
  // The session's callbacks come in runs for one stream (a head's fields,
  // an answer's frames): the stream found last is looked at first.
  if (lastFound_ && lastFound_->id == id) return lastFound_;
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  lastFound_ = it->second.get();
  return lastFound_;
}

std::vector<std::unique_ptr<Http2Codec::Stream>>& Http2Codec::spareStreams() {
  thread_local std::vector<std::unique_ptr<Stream>> spare;
  return spare;
}

std::unique_ptr<Http2Codec::Stream> Http2Codec::newStream() {
  auto& spare = spareStreams();
  if (!spare.empty()) {
    std::unique_ptr<Stream> stream = std::move(spare.back());
    spare.pop_back();
    return stream;
  }
  auto stream = std::make_unique<Stream>();
  stream->ctx = std::make_shared<Context>();
  stream->ctx->req.reserve(512, 16);
  return stream;
}

void Http2Codec::keepSpare(std::unique_ptr<Stream> stream) {
  auto& spare = spareStreams();
  // A context that a worker still holds goes with its last holder. One a
  // worker has just let go of is ours alone: the fence orders the worker's
  // last writes to it before what is done to it here.
  if (spare.size() >= kSpareStreams || stream->ctx.use_count() != 1) return;
  std::atomic_thread_fence(std::memory_order_acquire);
  std::shared_ptr<Context> ctx = std::move(stream->ctx);
  ctx->clear();
  // A body may have been large: its memory is not kept.
  ctx->req.body.shrink_to_fit();
  ctx->res.body.shrink_to_fit();
  *stream = Stream();
  stream->ctx = std::move(ctx);
  spare.push_back(std::move(stream));
}

void Http2Codec::updateInFlight() {
  // A stream of events waits like an idle connection: shutdown and the
  // budget may end it.
  std::size_t count = streams_.size() - eventStreams_;
  bool wasWaiting = inFlight_ == 0;
  inFlight_ = count;
  if (wasWaiting != (count == 0) && hooks_.waitingChanged) hooks_.waitingChanged(count == 0);
}

void Http2Codec::spendIdleFrame() {
  auto now = Clock::now();
  double seconds = std::chrono::duration<double>(now - idleFrameRefill_).count();
  idleFrameRefill_ = now;
  idleFrameTokens_ = std::min<double>(static_cast<double>(limits_.idleFrameBurst),
                                      idleFrameTokens_ + seconds * static_cast<double>(limits_.idleFramesPerSecond));
  if (idleFrameTokens_ >= 1) {
    idleFrameTokens_ -= 1;
    return;
  }
  if (!goingAway_) logf("http2: %s sent too many frames that do no work; connection closed", remote_.c_str());
  terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Codec::startRequest(Stream& stream) {
  Request& req = stream.ctx->req;
  req.setVersion(20, true);
  if (!stream.authority.empty() && req.header("Host").empty()) req.addField("Host", stream.authority);
  if (!stream.cookie.empty()) req.addField("Cookie", stream.cookie);
  if (stream.headTooLarge) {
    // As over HTTP/1.1: answered and not logged, no handler sees it.
    stream.dispatched = true;
    stream.ctx->send(Status::RequestHeaderFieldsTooLarge, "text/plain; charset=utf-8",
                     "431 Request Header Fields Too Large");
    return submitAnswer(stream);
  }
  auto declared = parseDecimal<std::uint64_t>(req.header("Content-Length"), 0, UINT64_MAX);
  if (declared && *declared > limits_.bodyLimit) stream.tooLarge = true;
  if (stream.requestComplete || stream.tooLarge) return ready_.push_back(stream.id);
  // A streamed body goes to its sink as it arrives, so the chain runs now.
  prepare(stream);
  if (router_.streamsBody(*stream.ctx)) dispatch(stream);
}

void Http2Codec::bodyEnded(Stream& stream) {
  stream.requestComplete = true;
  if (stream.sink) return endStreamedBody(stream, BodySink::End::Complete);
  if (!stream.dispatched) ready_.push_back(stream.id);
}

void Http2Codec::endStreamedBody(Stream& stream, BodySink::End end) {
  Context& ctx = *stream.ctx;
  auto sink = std::move(stream.sink);
  if (end == BodySink::End::Broken) {
    sink->finish(ctx, end);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (end == BodySink::End::TooLarge) {
    sink->finish(ctx, end);
    stream.tooLarge = true;
    ctx.bodyTooLarge = true;
    answerRequestTooLarge(ctx);
  } else {
    runGuarded(ctx, [&] { sink->finish(ctx, end); });
  }
  respond(stream);
}

void Http2Codec::dispatchReady() {
  // Heads whose streams were reset in the same read never reach the chain.
  auto ready = std::move(ready_);
  ready_.clear();
  for (std::int32_t id : ready)
    if (Stream* stream = find(id); stream && !stream->dispatched) dispatch(*stream);
}

void Http2Codec::prepare(Stream& stream) {
  if (stream.prepared) return;
  stream.prepared = true;
  stream.targetServed = prepareContext(*stream.ctx, remote_, true, stream.tooLarge);
}

void Http2Codec::dispatch(Stream& stream) {
  stream.dispatched = true;
  prepare(stream);
  Context& ctx = *stream.ctx;
  ctx.bodyTooLarge = stream.tooLarge;
  if (!stream.targetServed) return respond(stream);
  if (!stream.requestComplete && !stream.tooLarge) {
    // A streamed route: the handler leaves a sink, or answers at once.
    runGuarded(ctx, [&] { router_.dispatch(ctx); });
    if (ctx.bodySink && !ctx.answered) {
      stream.sink = std::move(ctx.bodySink);
      return;
    }
    ctx.bodySink.reset();
    return respond(stream);
  }
  dispatchRequest(router_, ctx);
  if (ctx.upgrade && !ctx.answered) {
    // No protocol is taken over on an HTTP/2 stream (no extended CONNECT
    // is offered); browsers open an HTTP/1.1 connection for it.
    ctx.upgrade = {};
    ctx.send(Status::BadRequest, "text/plain; charset=utf-8", "400 Bad Request");
  }
  if (ctx.deferred) {
    // The handler may block: run it on the workers, answer from here.
    return runOnWorkers(stream.ctx, executor_, [ctx = stream.ctx, codec = weak_from_this(), id = stream.id] {
      auto self = codec.lock();
      if (!self) return;
      Stream* stream = self->find(id);
      if (!stream || stream->ctx != ctx) return;  // reset meanwhile
      self->respond(*stream);
      if (self->hooks_.wake) self->hooks_.wake();
    });
  }
  respond(stream);
}

void Http2Codec::respond(Stream& stream) {
  Context& ctx = *stream.ctx;
  if (ctx.streamed) return openEvents(stream);
  AnswerFraming framing = finishAnswer(ctx);
  countAndLog(ctx, framing.status, stream.started, remote_);
  submitAnswer(stream, framing);
}

void Http2Codec::submitAnswer(Stream& stream, std::optional<AnswerFraming> framing) {
  Context& ctx = *stream.ctx;
  Response& res = ctx.res;
  char statusText[16];
  char* statusEnd = std::to_chars(statusText, statusText + sizeof statusText, static_cast<unsigned>(res.status)).ptr;
  char lengthText[24];
  char* lengthEnd = lengthText;
  if (framing && framing->hasLength)
    lengthEnd = std::to_chars(lengthText, lengthText + sizeof lengthText, framing->length).ptr;
  // The session copies the head when it is submitted, so one set of buffers
  // per thread serves every answer. The lower-case names go into one string,
  // sized first: the pointers into it must stay put.
  thread_local std::string names;
  thread_local std::vector<nghttp2_nv> head;
  names.clear();
  names.reserve(res.fieldLines().size());
  head.clear();
  auto add = [](std::string_view name, std::string_view value) {
    head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::string_view(statusText, static_cast<std::size_t>(statusEnd - statusText)));
  res.forEachField([&](std::string_view fieldName, std::string_view value) {
    std::size_t at = names.size();
    appendLower(names, fieldName);
    std::string_view name = std::string_view(names).substr(at);
    if (isConnectionField(name) || name == "date" || name == "content-length") return;
    add(name, value);
  });
  if (framing) add("date", dateHeader());
  if (framing && framing->hasLength)
    add("content-length", std::string_view(lengthText, static_cast<std::size_t>(lengthEnd - lengthText)));
  // A stream of events has its source already; the rest have a range or bytes.
  if (stream.source == Stream::Source::None && res.range) {
    stream.file = std::move(*res.range);
    res.range.reset();
    stream.source = Stream::Source::File;
  } else if (stream.source == Stream::Source::None && !res.body.empty()) {
    stream.bytes = std::move(res.body);
    stream.source = Stream::Source::Bytes;
  }
  nghttp2_data_provider body{};
  body.read_callback = Callbacks::readBody;
  stream.answered = true;
  sendProgress_ = Clock::now();
  if (nghttp2_submit_response(session_, stream.id, head.data(), head.size(),
                              stream.source == Stream::Source::None ? nullptr : &body) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Codec::openEvents(Stream& stream) {
  Context& ctx = *stream.ctx;
  auto status = static_cast<unsigned>(ctx.res.status);
  ctx.res.body.clear();
  countAndLog(ctx, status, stream.started, remote_);
  auto streamed = std::move(ctx.streamed);
  stream.source = Stream::Source::Events;
  ++eventStreams_;
  submitAnswer(stream, AnswerFraming{status, false, 0});
  stream.lastEvent = Clock::now();
  stream.eventsClosed = std::move(streamed.closed);
  updateInFlight();
  if (goingAway_) stream.eventsEnded = true;
  streamed.opened(std::make_shared<EventStream>(weak_from_this(), executor_, stream.id));
}

void Http2Codec::queueEvent(std::int32_t id, std::string piece, bool end) {
  Stream* stream = find(id);
  if (!stream || stream->source != Stream::Source::Events || stream->eventsEnded) return;
  // Bytes that start to wait: the send time limit counts from now.
  if (!stream->eventsWaiting()) sendProgress_ = Clock::now();
  if (end) {
    stream->eventsEnded = true;
  } else {
    stream->eventBytes += piece.size();
    stream->events.push_back(std::move(piece));
  }
  std::size_t front = stream->events.empty() ? 0 : stream->events.front().size() - stream->eventOffset;
  if (stream->eventBytes - front > kAnswerStreamBacklog) {
    // The peer reads slower than its events come: the stream is cancelled
    // rather than held in memory.
    stream->events.clear();
    stream->eventBytes = 0;
    stream->eventOffset = 0;
    stream->eventsEnded = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  } else {
    nghttp2_session_resume_data(session_, id);
  }
  if (hooks_.wake) hooks_.wake();
}

void Http2Codec::closeStream(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  if (lastFound_ == stream.get()) lastFound_ = nullptr;
  if (stream->sink) {
    try {
      stream->sink->finish(*stream->ctx, BodySink::End::Broken);
    } catch (...) {}
  }
  if (stream->eventsClosed) stream->eventsClosed();
  if (stream->source == Stream::Source::Events) --eventStreams_;
  keepSpare(std::move(stream));
  activity_ = Clock::now();
  updateInFlight();
}

}  // namespace ostrivo
