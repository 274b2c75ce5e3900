#include "http/h2/codec.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <list>
#include <utility>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/h2/stream.hpp"
#include "http/request_steps.hpp"
#include "platform/files.hpp"

namespace ostrivo {

using namespace h2;

Http2Codec::Http2Codec(const Router& router, Http2Limits limits, std::string remote, asio::any_io_executor executor,
                       Hooks hooks)
    : router_(router),
      limits_(limits),
      remote_(std::move(remote)),
      executor_(std::move(executor)),
      hooks_(std::move(hooks)),
      idleFrameTokens_(static_cast<double>(limits.idleFrameBurst)) {
  activity_ = bodyProgress_ = sendProgress_ = idleFrameRefill_ = Clock::now();
  ++threadSpares().codecs;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  setCallbacks(callbacks);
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
  // Everything of a codec runs on its connection's loop, its end too.
  SpareStreams& spares = threadSpares();
  if (spares.codecs > 0 && --spares.codecs == 0) {
    spares.records.clear();
    spares.records.shrink_to_fit();
  }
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

// A read's or a batch of output's reading of the clock (turnNow).
struct Http2Codec::Turn {
  explicit Turn(Http2Codec& codec) : codec_(codec), outer_(!codec.inTurn_) {
    if (!outer_) return;
    codec_.inTurn_ = true;
    codec_.turnStarted_ = Clock::now();
  }
  ~Turn() {
    if (outer_) codec_.inTurn_ = false;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Http2Codec& codec_;
  bool outer_;
};

bool Http2Codec::receive(const char* data, std::size_t size, std::uint64_t arrival) {
  if (fatal_) return false;
  Turn turn(*this);
  // The streams of this read share one look at the content's changes, or
  // none when a look that began after the read has been taken already.
  ContentArrivalScope arrivalScope(arrival);
  if (!feed(data, size)) {
    fatal_ = true;
    return false;
  }
  if (!terminated_) dispatchReady();
  return !fatal_ && !terminated_;
}

std::string_view Http2Codec::output() {
  Turn turn(*this);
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

void Http2Codec::answerSlowBodies() {
  std::vector<Stream*> slow;
  for (const auto& [id, stream] : streams_)
    if (!stream->requestComplete && !stream->answered && (!stream->dispatched || stream->sink)) slow.push_back(stream.get());
  for (Stream* stream : slow) {
    prepare(*stream);
    Context& ctx = *stream->ctx;
    if (auto sink = std::move(stream->sink)) {
      try {
        sink->finish(ctx, BodySink::End::Broken);
      } catch (...) {}
    }
    // Once answered, the rest of its body is refused (RST_STREAM, see frameSent).
    stream->dispatched = true;
    ctx.req.body.clear();
    ctx.send(Status::RequestTimeout, "text/plain; charset=utf-8", "request body too slow\n");
    respond(*stream);
  }
}

bool Http2Codec::sendingAnswers() const {
  // A stream of events counts while it has something to send: one whose
  // peer never opens its window is cut like any other answer.
  for (const auto& [id, stream] : streams_)
    if (stream->answered && (stream->source != Stream::Source::Events || stream->eventsWaiting())) return true;
  return false;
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

std::int32_t Http2Codec::headWord(std::size_t from) const {
  std::uint32_t word = std::uint32_t{scanHead_[from]} << 24 | std::uint32_t{scanHead_[from + 1]} << 16 |
                       std::uint32_t{scanHead_[from + 2]} << 8 | scanHead_[from + 3];
  return static_cast<std::int32_t>(word & 0x7fffffffu);  // without the reserved bit
}

bool Http2Codec::feed(const char* data, std::size_t size) {
  auto toSession = [this](const char* from, std::size_t n) {
    return n == 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(from), n) >= 0;
  };
  // Frame heads are few (one per frame, whatever its size): the scan costs
  // little beside the session's own reading.
  std::size_t at = 0, fed = 0;
  while (at < size && !terminated_) {
    if (prefaceLeft_ > 0 || scanSkip_ > 0) {
      std::size_t& left = prefaceLeft_ > 0 ? prefaceLeft_ : scanSkip_;
      std::size_t take = std::min(left, size - at);
      left -= take;
      at += take;
      continue;
    }
    scanHead_[scanHave_++] = static_cast<std::uint8_t>(data[at++]);
    if (scanHave_ == kFrameHeaderSize) {
      std::size_t length = (std::size_t{scanHead_[0]} << 16) | (std::size_t{scanHead_[1]} << 8) | scanHead_[2];
      std::uint8_t type = scanHead_[3];
      // A PRIORITY frame of another length is the session's to refuse.
      if (type == NGHTTP2_PRIORITY && length == 5) continue;
      scanSkip_ = length;
      scanHave_ = 0;
      if (type != NGHTTP2_DATA && type != NGHTTP2_HEADERS) continue;
      std::int32_t id = headWord(5);
      // Even and zero ids are the session's to refuse.
      if (id <= 0 || (id & 1) == 0) continue;
      if (id > highestPeerStream_) {
        // A new stream (DATA on an idle one is the session's to refuse).
        if (type == NGHTTP2_HEADERS) noteNewStream(id);
        continue;
      }
      if (find(id)) continue;  // open: the session judges it
      // Perhaps not open yet: the session reads what came before first.
      std::size_t start = std::max(fed, at >= kFrameHeaderSize ? at - kFrameHeaderSize : 0);
      if (!toSession(data + fed, start - fed)) return false;
      fed = start;
      if (!terminated_ && !find(id)) judgeFrameOnClosedStream(type, id);
    } else if (scanHave_ == kFrameHeaderSize + 5) {
      // The session reads what came before it, then it is judged.
      if (!toSession(data + fed, at - fed)) return false;
      fed = at;
      scanHave_ = 0;
      judgePriority(headWord(5), headWord(kFrameHeaderSize));
    }
  }
  return terminated_ || toSession(data + fed, size - fed);
}

void Http2Codec::judgePriority(std::int32_t id, std::int32_t dependsOn) {
  // RFC 9113, 6.3: PRIORITY names a stream; 5.3.1: never itself.
  if (id == 0) return terminate(NGHTTP2_PROTOCOL_ERROR);
  if (dependsOn != id) return;
  // A stream error; a stream that is not open cannot be reset (it is idle
  // or closed), so then the connection ends.
  if (find(id)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  terminate(NGHTTP2_PROTOCOL_ERROR);
}

void Http2Codec::noteNewStream(std::int32_t id) {
  if (id > highestPeerStream_ + 2) {
    if (skipped_.size() == kRememberedSkips) skipped_.erase(skipped_.begin());
    skipped_.emplace_back(highestPeerStream_ + 2, id - 2);
  }
  highestPeerStream_ = id;
}

void Http2Codec::judgeFrameOnClosedStream(std::uint8_t type, std::int32_t id) {
  switch (howClosed(id)) {
    case Closed::PeerEnded:
      // RFC 9113, 5.1: nothing may follow the peer's END_STREAM.
      return terminate(NGHTTP2_STREAM_CLOSED);
    case Closed::PeerReset:
      // Nor its own RST_STREAM: a stream error.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
      return;
    case Closed::NeverOpened:
      // 5.1.1: a new stream's id is above every one used before.
      return terminate(type == NGHTTP2_HEADERS ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_STREAM_CLOSED);
    case Closed::Unknown:
      // Reset by us (frames already sent are ignored, RFC 9113 5.1), or
      // closed too long ago to tell.
      return;
  }
}

Http2Codec::Closed Http2Codec::howClosed(std::int32_t id) const {
  for (const ClosedStream& stream : closed_)
    if (stream.id == id) return stream.how;
  for (const auto& [first, last] : skipped_)
    if (id >= first && id <= last) return Closed::NeverOpened;
  return Closed::Unknown;
}

}  // namespace ostrivo
