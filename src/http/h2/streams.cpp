// The codec's streams: their records (kept for the next stream), and each
// request's way from its head to the chain, inline or on the workers.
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

Http2Codec::Stream* Http2Codec::find(std::int32_t id) {
  // The session's callbacks come in runs for one stream (a head's fields,
  // an answer's frames): the stream found last is looked at first.
  if (lastFound_ && lastFound_->id == id) return lastFound_;
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  lastFound_ = it->second.get();
  return lastFound_;
}

Http2Codec::SpareStreams& Http2Codec::threadSpares() {
  thread_local SpareStreams spares;
  return spares;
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
  prepare(stream);
  // The route's limit; a declared length over it is answered at once.
  stream.bodyLimit = stream.targetServed ? router_.bodyLimitOf(*stream.ctx, limits_.bodyLimit) : limits_.bodyLimit;
  auto declared = parseDecimal<std::uint64_t>(req.header("Content-Length"), 0, UINT64_MAX);
  if (declared && *declared > stream.bodyLimit) stream.tooLarge = true;
  if (stream.requestComplete || stream.tooLarge) return ready_.push_back(stream.id);
  // A streamed body goes to its sink as it arrives, so the chain runs now.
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
  if (end == BodySink::End::TooLarge) stream.tooLarge = true;
  finishStreamedBody(ctx, *sink, end);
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
  stream.targetServed = prepareContext(*stream.ctx, remote_, limits_.client, true, stream.tooLarge);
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
  dispatchOnStream(router_, ctx);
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

void Http2Codec::closeStream(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  // How it ended decides what later frames on it get; one we reset may
  // still see frames the peer sent before it knew (they are ignored).
  Closed how = stream->peerReset ? Closed::PeerReset : stream->requestComplete ? Closed::PeerEnded : Closed::Unknown;
  closed_[closedNext_++ % kRememberedClosed] = ClosedStream{id, how};
  if (lastFound_ == stream.get()) lastFound_ = nullptr;
  if (stream->sink) {
    try {
      stream->sink->finish(*stream->ctx, BodySink::End::Broken);
    } catch (...) {}
  }
  if (stream->eventsClosed) stream->eventsClosed();
  if (stream->source == Stream::Source::Events) --eventStreams_;
  keepSpare(std::move(stream));
  activity_ = turnNow();
  updateInFlight();
}

}  // namespace ostrivo
