// The codec's answers: a finished answer's head and body submitted to the
// session (bytes held in memory, a file range, or a stream of events).
#include "http/h2/codec.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <utility>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/h2/stream.hpp"
#include "http/request_steps.hpp"
#include "platform/files.hpp"

namespace ostrivo {

using namespace h2;

void Http2Codec::endEventStreamsIdleSince(Clock::time_point before) {
  for (auto& [id, stream] : streams_) {
    if (stream->source != Stream::Source::Events || stream->eventsEnded || stream->lastEvent >= before) continue;
    if (!stream->eventsWaiting()) sendProgress_ = Clock::now();  // its end starts to wait
    stream->eventsEnded = true;
    nghttp2_session_resume_data(session_, id);
  }
}

void Http2Codec::respond(Stream& stream) {
  Context& ctx = *stream.ctx;
  if (ctx.streamed) return openEvents(stream);
  AnswerFraming framing = finishAnswer(ctx);
  countAndLog(ctx, framing.status, stream.started);
  submitAnswer(stream, framing);
}

void Http2Codec::submitAnswer(Stream& stream, std::optional<AnswerFraming> framing) {
  Context& ctx = *stream.ctx;
  Response& res = ctx.res;
  // The session copies the head when it is submitted, so one list per
  // thread serves every answer.
  thread_local std::vector<nghttp2_nv> head;
  head.clear();
  for (const auto& [name, value] : answerHeadFields(res, framing))
    head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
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
  body.read_callback = readAnswerBody;
  stream.answered = true;
  sendProgress_ = turnNow();
  if (nghttp2_submit_response(session_, stream.id, head.data(), head.size(),
                              stream.source == Stream::Source::None ? nullptr : &body) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Codec::openEvents(Stream& stream) {
  Context& ctx = *stream.ctx;
  auto place = ctx.holdPlace(Holding::SharedEventStream);
  if (!place) {
    // The client holds as many streams of events as it may.
    if (auto closed = std::move(ctx.streamed.closed)) closed();
    ctx.streamed = {};
    ctx.answerBusy();
    AnswerFraming framing = finishAnswer(ctx);
    countAndLog(ctx, framing.status, stream.started);
    return submitAnswer(stream, framing);
  }
  stream.eventsPlace = std::move(*place);
  auto status = static_cast<unsigned>(ctx.res.status);
  ctx.res.body.clear();
  countAndLog(ctx, status, stream.started);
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

}  // namespace ostrivo
