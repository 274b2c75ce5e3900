// A connection's streams: each request's way from its head to the chain
// (inline or on the workers), and its answer's head and body (bytes held in
// memory, a file range, or a stream of events) back to the QUIC connection.
#include "http/h3/connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/files.hpp"

namespace ostrivo::h3 {

struct Http3Connection::Stream {
  StreamId id = 0;
  Clock::time_point started;
  std::string authority, cookie;
  std::size_t headSize = 0;
  bool headTooLarge = false;
  bool headDone = false;
  bool requestComplete = false;
  bool tooLarge = false;
  bool dispatched = false;
  bool answered = false;
  std::uint64_t received = 0;
  std::uint64_t bodyLimit = kRequestBodyLimit;
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  bool prepared = false, targetServed = false;
  std::shared_ptr<BodySink> sink;

  enum class Source { None, Bytes, File, Events } source = Source::None;
  std::string bytes;
  std::uint64_t bytesSent = 0;
  BodyRange file;
  std::uint64_t fileSent = 0;
  // Pieces read from a file or taken from the events, handed out and not
  // yet acknowledged by the peer: their bytes must stay where they are.
  std::deque<std::string> unacknowledged;
  std::uint64_t acknowledgedOfFront = 0;
  std::list<std::string> events;
  std::size_t eventBytes = 0;
  bool eventsEnded = false;
  Clock::time_point lastEvent;
  std::function<void()> eventsClosed;
  BudgetHold eventsPlace;
};

// The connection's end of a stream of events; holds the connection weakly.
class Http3Connection::EventStream : public AnswerStream {
 public:
  EventStream(std::weak_ptr<Http3Connection> connection, asio::any_io_executor executor, StreamId id)
      : connection_(std::move(connection)), executor_(std::move(executor)), id_(id) {}
  void send(std::string piece) override { post(std::move(piece), false); }
  void end() override { post({}, true); }

 private:
  void post(std::string piece, bool end) {
    asio::post(executor_, [connection = connection_, id = id_, piece = std::move(piece), end]() mutable {
      if (auto self = connection.lock()) self->queueEvent(id, std::move(piece), end);
    });
  }
  std::weak_ptr<Http3Connection> connection_;
  asio::any_io_executor executor_;
  StreamId id_;
};

Http3Connection::Http3Connection(ConnectionHost& host, const Router& router, Http3Limits limits, std::string remote,
                                 asio::any_io_executor executor)
    : host_(host),
      router_(router),
      limits_(std::move(limits)),
      remote_(std::move(remote)),
      executor_(executor),
      timer_(executor),
      tick_(executor) {}

Http3Connection::~Http3Connection() {
  if (limits_.client.budget) limits_.client.budget->leave(this);
}

bool Http3Connection::accept(const QuicIdentity& identity, const Datagram& datagram, const PacketHeader& header,
                             const std::string& id, const std::optional<std::string>& originalId) {
  quic_ = QuicConnection::accept(limits_.quic, identity, *this, datagram, header, id, originalId, nowNanos());
  if (!quic_) return false;
  ids_.push_back(id);
  receive(datagram);
  if (!ended_) tick();
  return !ended_;
}

void Http3Connection::tick() {
  // The time limits are looked at a few times per shortest limit.
  const ConnectionTimeouts& t = limits_.timeouts;
  auto period = std::clamp<std::chrono::milliseconds>(std::min({t.idle, t.header, t.body, t.send}) / 4,
                                                      std::chrono::milliseconds(20), std::chrono::seconds(1));
  tick_.expires_after(period);
  tick_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->ended_) return;
    self->checkTimeLimits();
    if (!self->ended_) self->tick();
  });
}

void Http3Connection::checkTimeLimits() {
  const ConnectionTimeouts& t = limits_.timeouts;
  auto now = Clock::now();
  bool slowHead = false, slowBody = false, sending = false, receiving = false;
  for (auto& [id, stream] : streams_) {
    if (!stream->headDone && now - stream->started > t.header) slowHead = true;
    bool awaitingBody = stream->headDone && !stream->requestComplete && !stream->answered &&
                        (!stream->dispatched || stream->sink);
    if (awaitingBody) receiving = true;
    if (awaitingBody && now - std::max(bodyProgress_, stream->started) > t.body) slowBody = true;
    if (stream->answered && (stream->source != Stream::Source::Events || !stream->events.empty())) sending = true;
    // A stream of events that has sent nothing for the idle time ends (the
    // browser opens it again), as over TCP.
    if (stream->source == Stream::Source::Events && !stream->eventsEnded && now - stream->lastEvent > t.idle) {
      stream->eventsEnded = true;
      quic_->resumeAnswer(id);
    }
  }
  // A trickle that renews the time limits is held to the minimum rate, as
  // over HTTP/2: bodies too slow are answered 408 on their streams (the
  // connection serves on); answers too slow end the connection.
  if (!bodyMeter_.keepsPace(receiving, bodyBytes_, now)) answerSlowBodies();
  if (!answerMeter_.keepsPace(sending, answerBytes_, now)) return close(false);
  // A head that does not end, a body that stops moving, a peer that takes
  // no answer bytes: the connection ends, as an HTTP/2 one does.
  if (slowHead || slowBody) return close(true);
  // Without a stream for the idle time it ends cleanly, as a kept-alive
  // TCP connection does (QUIC's own, longer idle limit is for a peer that
  // is gone).
  if (streams_.empty() && now - activity_ > t.idle) return close(false);
  if (sending && now - sendProgress_ > t.send) return close(false);
  if (!sending) sendProgress_ = now;
  flush();
}

void Http3Connection::answerSlowBodies() {
  std::vector<Stream*> slow;
  for (auto& [id, stream] : streams_)
    if (stream->headDone && !stream->requestComplete && !stream->answered && (!stream->dispatched || stream->sink))
      slow.push_back(stream.get());
  for (Stream* stream : slow) {
    Context& ctx = *stream->ctx;
    if (auto sink = std::move(stream->sink)) {
      try {
        sink->finish(ctx, BodySink::End::Broken);
      } catch (...) {}
    }
    // Bytes held for a streamed route's sink were not credited yet.
    if (!stream->dispatched && stream->targetServed && router_.streamsBody(ctx))
      quic_->consumed(stream->id, ctx.req.body.size());
    stream->dispatched = true;
    ctx.req.body.clear();
    ctx.send(Status::RequestTimeout, "text/plain; charset=utf-8", "request body too slow\n");
    // Answered: the rest of its body is refused (submitAnswer stops the reading).
    respond(*stream);
  }
}

void Http3Connection::receive(const Datagram& datagram) {
  if (ended_) return;
  inQuic_ = true;
  QuicConnection::Outcome outcome = quic_->receive(datagram, nowNanos());
  inQuic_ = false;
  if (outcome == QuicConnection::Outcome::Drop) return end();
  if (outcome == QuicConnection::Outcome::Close) return close(true);
  dispatchReady();
}

void Http3Connection::flushWhenWritable() {
  if (awaitingWritable_) return;
  awaitingWritable_ = true;
  host_.whenWritable([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->awaitingWritable_ = false;
    self->flush();
  });
}

void Http3Connection::flush() {
  if (ended_ || inQuic_) return;
  thread_local std::vector<std::uint8_t> out(kPacketsPerBatch * kPacketSize);
  bool more = true;
  for (int rounds = 0; rounds < 16 && more; ++rounds) {
    // The loop's socket is full: packets made now would be lost, so none
    // are made until it can take them (the timer still runs meanwhile).
    if (host_.blocked()) {
      flushWhenWritable();
      more = false;
      break;
    }
    inQuic_ = true;
    QuicConnection::Batch batch = quic_->write(out.data(), out.size(), nowNanos());
    inQuic_ = false;
    if (batch.outcome == QuicConnection::Outcome::Drop) return end();
    if (batch.outcome == QuicConnection::Outcome::Close) return close(true);
    more = batch.size > 0;
    if (more && !host_.send(batch, out.data())) {
      flushWhenWritable();
      more = false;
    }
  }
  // Other connections of the loop get their turn; this one goes on after them.
  if (more) {
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flush();
    });
  }
  // Answers that finished while the packets were made may end a closing connection.
  if (goingAway_ && streams_.empty()) return close(false);
  armTimer();
}

void Http3Connection::armTimer() {
  Nanos at = quic_->expiry();
  if (at == timerAt_) return;
  timerAt_ = at;
  if (at == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  Nanos now = nowNanos();
  timer_.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->timerAt_ = 0;
    self->inQuic_ = true;
    QuicConnection::Outcome outcome = self->quic_->expired(nowNanos());
    self->inQuic_ = false;
    if (outcome == QuicConnection::Outcome::Drop) return self->end();
    if (outcome == QuicConnection::Outcome::Close) return self->close(true);
    self->flush();
  });
}

void Http3Connection::close(bool error) {
  if (ended_) return;
  thread_local std::vector<std::uint8_t> out(kPacketSize);
  QuicConnection::Batch batch = quic_->writeClose(out.data(), out.size(), nowNanos(), error);
  if (batch.size > 0) host_.send(batch, out.data());
  end();
}

void Http3Connection::end() {
  if (ended_) return;
  ended_ = true;
  timer_.cancel();
  tick_.cancel();
  // The streams still open end without an answer: their sinks clean up,
  // their event streams' owners hear of it.
  while (!streams_.empty()) streamClosed(streams_.begin()->first);
  host_.ended(*this);
}

void Http3Connection::closeIfIdle() {
  asio::post(executor_, [self = shared_from_this()] {
    if (self->ended_) return;
    self->goingAway_ = true;
    self->quic_->goAway();
    // Streams of events end; the others finish first.
    for (auto& [id, stream] : self->streams_)
      if (stream->source == Stream::Source::Events && !stream->eventsEnded) {
        stream->eventsEnded = true;
        self->quic_->resumeAnswer(id);
      }
    if (self->streams_.empty()) return self->close(false);
    self->flush();
  });
}

void Http3Connection::evict() {
  asio::post(executor_, [self = shared_from_this()] { self->close(false); });
}

// --- Connection ids and the handshake ---

void Http3Connection::connectionIdIssued(const std::string& id) {
  ids_.push_back(id);
  host_.idIssued(id, *this);
}

void Http3Connection::connectionIdRetired(const std::string& id) {
  std::erase(ids_, id);
  host_.idRetired(id);
}

void Http3Connection::handshakeDone() { host_.handshakeDone(*this); }

// --- Requests ---

Http3Connection::Stream* Http3Connection::find(StreamId id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http3Connection::updateWaiting() {
  // A stream of events waits like an idle connection: shutdown and the
  // budget may end it.
  bool waiting = streams_.size() == eventStreams_;
  if (waiting == waiting_) return;
  waiting_ = waiting;
  if (limits_.client.budget) limits_.client.budget->setWaiting(this, waiting);
}

void Http3Connection::requestStarted(StreamId id) {
  if (goingAway_) return quic_->resetStream(id, StreamError::RequestRejected);
  auto stream = std::make_unique<Stream>();
  stream->id = id;
  stream->started = Clock::now();
  stream->ctx->req.reserve(512, 16);
  streams_[id] = std::move(stream);
  activity_ = Clock::now();
  updateWaiting();
}

void Http3Connection::requestField(StreamId id, std::string_view name, std::string_view value) {
  Stream* stream = find(id);
  if (!stream || stream->headDone) return;  // trailers carry nothing a handler reads
  stream->headSize += name.size() + value.size() + 32;
  if (stream->headSize > limits_.quic.headLimit) stream->headTooLarge = true;
  if (stream->headTooLarge) return;
  Request& req = stream->ctx->req;
  if (name == ":method") req.setMethod(value);
  else if (name == ":path") req.setTarget(value);
  else if (name == ":authority") stream->authority = value;
  else if (name == "cookie") stream->cookie += (stream->cookie.empty() ? "" : "; ") + std::string(value);
  else if (name.empty() || name[0] != ':') req.addField(name, value);
}

void Http3Connection::requestHeadEnded(StreamId id, bool ended) {
  Stream* stream = find(id);
  if (!stream || stream->headDone) return;
  stream->headDone = true;
  stream->requestComplete = ended;
  startRequest(*stream);
}

void Http3Connection::startRequest(Stream& stream) {
  Request& req = stream.ctx->req;
  req.setVersion(30, true);
  if (!stream.authority.empty() && req.header("Host").empty()) req.addField("Host", stream.authority);
  if (!stream.cookie.empty()) req.addField("Cookie", stream.cookie);
  if (stream.headTooLarge) {
    // As over HTTP/1.1 and h2: answered and not logged, no handler sees it.
    stream.dispatched = true;
    stream.ctx->send(Status::RequestHeaderFieldsTooLarge, "text/plain; charset=utf-8",
                     "431 Request Header Fields Too Large");
    ready_.push_back(stream.id);
    return;
  }
  prepare(stream);
  stream.bodyLimit = stream.targetServed ? router_.bodyLimitOf(*stream.ctx, limits_.bodyLimit) : limits_.bodyLimit;
  auto declared = parseDecimal<std::uint64_t>(req.header("Content-Length"), 0, UINT64_MAX);
  if (declared && *declared > stream.bodyLimit) stream.tooLarge = true;
  // A streamed body goes to its sink as it arrives, so its chain runs as
  // soon as the read is over; the others once the body is whole.
  if (stream.requestComplete || stream.tooLarge || router_.streamsBody(*stream.ctx)) ready_.push_back(stream.id);
}

void Http3Connection::prepare(Stream& stream) {
  if (stream.prepared) return;
  stream.prepared = true;
  stream.targetServed = prepareContext(*stream.ctx, remote_, limits_.client, true, stream.tooLarge);
}

void Http3Connection::requestBody(StreamId id, const std::uint8_t* data, std::size_t size) {
  bodyProgress_ = Clock::now();
  bodyBytes_ += size;
  Stream* stream = find(id);
  if (!stream || stream->tooLarge || stream->answered) return quic_->consumed(id, size);  // dropped
  stream->received += size;
  bool over = stream->received > stream->bodyLimit;
  if (stream->sink) {
    if (over) {
      quic_->consumed(id, size);
      return endStreamedBody(*stream, BodySink::End::TooLarge);
    }
    try {
      stream->sink->write({reinterpret_cast<const char*>(data), size});
    } catch (...) {
      quic_->consumed(id, size);
      return endStreamedBody(*stream, BodySink::End::Broken);
    }
    // The sink has written it: the peer may send as much again. This is
    // the upload's back-pressure: credit comes only as fast as the disk takes it.
    quic_->consumed(id, size);
    return;
  }
  if (stream->dispatched) return quic_->consumed(id, size);
  if (over) {
    // Answered 413 at once; the rest of the body is dropped.
    quic_->consumed(id, size);
    stream->tooLarge = true;
    stream->ctx->req.body.clear();
    ready_.push_back(id);
    return;
  }
  // Held until the chain runs (a streamed route's sink gets it then):
  // credited once it has moved on, within the route's limit meanwhile.
  stream->ctx->req.body.append(reinterpret_cast<const char*>(data), size);
  if (!router_.streamsBody(*stream->ctx) || !stream->targetServed) quic_->consumed(id, size);
}

void Http3Connection::requestEnded(StreamId id) {
  Stream* stream = find(id);
  if (!stream || stream->requestComplete) return;
  stream->requestComplete = true;
  if (stream->sink) return endStreamedBody(*stream, BodySink::End::Complete);
  if (!stream->dispatched) ready_.push_back(id);
}

void Http3Connection::streamAborted(StreamId id) {
  Stream* stream = find(id);
  if (!stream) return;
  // Answered before its body ended (408, 413): the peer resets the rest of
  // the body once asked to stop (stopReading), and the answer goes on.
  if (stream->answered) return;
  if (auto sink = std::move(stream->sink)) {
    try {
      sink->finish(*stream->ctx, BodySink::End::Broken);
    } catch (...) {}
  }
  quic_->resetStream(id, StreamError::Cancelled);
}

void Http3Connection::dispatchReady() {
  // Heads whose streams were reset in the same read never reach the chain.
  auto ready = std::move(ready_);
  ready_.clear();
  for (StreamId id : ready)
    if (Stream* stream = find(id); stream && !stream->answered) {
      if (stream->dispatched) submitAnswer(*stream);  // the 431
      else dispatch(*stream);
    }
  flush();
}

void Http3Connection::dispatch(Stream& stream) {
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
      // What came with the head goes first, and is credited now.
      if (!ctx.req.body.empty()) {
        std::string early = std::move(ctx.req.body);
        ctx.req.body.clear();
        try {
          stream.sink->write(early);
        } catch (...) {
          quic_->consumed(stream.id, early.size());
          return endStreamedBody(stream, BodySink::End::Broken);
        }
        quic_->consumed(stream.id, early.size());
      }
      return;
    }
    ctx.bodySink.reset();
    if (!ctx.req.body.empty()) {
      quic_->consumed(stream.id, ctx.req.body.size());
      ctx.req.body.clear();
    }
    return respond(stream);
  }
  dispatchOnStream(router_, ctx);
  if (ctx.deferred) {
    // The handler may block: run it on the workers, answer from here.
    return runOnWorkers(stream.ctx, executor_, [ctx = stream.ctx, weak = weak_from_this(), id = stream.id] {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      Stream* stream = self->find(id);
      if (!stream || stream->ctx != ctx) return;  // reset meanwhile
      self->respond(*stream);
      self->flush();
    });
  }
  respond(stream);
}

void Http3Connection::endStreamedBody(Stream& stream, BodySink::End end) {
  Context& ctx = *stream.ctx;
  auto sink = std::move(stream.sink);
  if (end == BodySink::End::Broken) {
    sink->finish(ctx, end);
    quic_->resetStream(stream.id, StreamError::InternalError);
    return;
  }
  if (end == BodySink::End::TooLarge) stream.tooLarge = true;
  finishStreamedBody(ctx, *sink, end);
  respond(stream);
}

// --- Answers ---

void Http3Connection::respond(Stream& stream) {
  Context& ctx = *stream.ctx;
  if (ctx.streamed) return openEvents(stream);
  AnswerFraming framing = finishAnswer(ctx);
  countAndLog(ctx, framing.status, stream.started);
  submitAnswer(stream, framing);
}

void Http3Connection::submitAnswer(Stream& stream, std::optional<AnswerFraming> framing) {
  Context& ctx = *stream.ctx;
  Response& res = ctx.res;
  // An answer over HTTP/3 has no HTTP/3 to announce.
  const std::vector<AnswerField>& head = answerHeadFields(res, framing, "alt-svc");
  if (stream.source == Stream::Source::None && res.range) {
    stream.file = std::move(*res.range);
    res.range.reset();
    stream.source = Stream::Source::File;
  } else if (stream.source == Stream::Source::None && !res.body.empty()) {
    stream.bytes = std::move(res.body);
    stream.source = Stream::Source::Bytes;
  }
  stream.answered = true;
  if (!quic_->submitAnswer(stream.id, head, stream.source != Stream::Source::None))
    return quic_->resetStream(stream.id, StreamError::InternalError);
  // Answered before the request's body ended (413, an error): the rest of
  // it is not wanted.
  if (!stream.requestComplete) quic_->stopReading(stream.id);
}

void Http3Connection::openEvents(Stream& stream) {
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
  stream.eventsClosed = std::move(streamed.closed);
  stream.lastEvent = Clock::now();
  updateWaiting();
  if (goingAway_) stream.eventsEnded = true;
  streamed.opened(std::make_shared<EventStream>(weak_from_this(), executor_, stream.id));
}

void Http3Connection::queueEvent(StreamId id, std::string piece, bool end) {
  Stream* stream = find(id);
  if (!stream || stream->source != Stream::Source::Events || stream->eventsEnded || ended_) return;
  if (end) {
    stream->eventsEnded = true;
  } else {
    stream->eventBytes += piece.size();
    stream->events.push_back(std::move(piece));
  }
  if (stream->eventBytes > kAnswerStreamBacklog) {
    // The peer reads slower than its events come: the stream is cancelled
    // rather than held in memory.
    stream->events.clear();
    stream->eventBytes = 0;
    stream->eventsEnded = true;
    quic_->resetStream(id, StreamError::Cancelled);
  } else {
    quic_->resumeAnswer(id);
  }
  flush();
}

QuicEvents::Piece Http3Connection::answerBody(StreamId id, std::size_t room) {
  Piece piece;
  Stream* stream = find(id);
  if (!stream) {
    piece.last = true;
    return piece;
  }
  auto held = [&](std::string_view bytes, std::uint64_t& sent) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size() - sent));
    piece.data = reinterpret_cast<const std::uint8_t*>(bytes.data() + sent);
    piece.size = n;
    sent += n;
    piece.last = sent == bytes.size();
  };
  switch (stream->source) {
    case Stream::Source::None: piece.last = true; break;
    case Stream::Source::Bytes: held(stream->bytes, stream->bytesSent); break;
    case Stream::Source::File: {
      if (std::string_view bytes = stream->file.held(); !bytes.empty()) {
        held(bytes, stream->fileSent);
        break;
      }
      // Read piece by piece; a few pieces in flight at most.
      if (stream->unacknowledged.size() >= 16) {
        piece.wait = true;
        break;
      }
      std::uint64_t left = stream->file.size() - stream->fileSent;
      std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>({room, left, 16 * 1024})), '\0');
      ssize_t got = chunk.empty() ? 0 : stream->file.readAt(stream->fileSent, chunk.data(), chunk.size());
      if (left > 0 && got <= 0) {
        // The file shrank under the answer, or failed: the stream is reset.
        quic_->resetStream(id, StreamError::InternalError);
        piece.wait = true;
        break;
      }
      chunk.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      stream->fileSent += chunk.size();
      piece.last = stream->fileSent == stream->file.size();
      if (!chunk.empty()) {
        stream->unacknowledged.push_back(std::move(chunk));
        piece.data = reinterpret_cast<const std::uint8_t*>(stream->unacknowledged.back().data());
        piece.size = stream->unacknowledged.back().size();
      }
      break;
    }
    case Stream::Source::Events:
      if (stream->events.empty()) {
        if (stream->eventsEnded) piece.last = true;
        else piece.wait = true;
        break;
      }
      stream->eventBytes -= stream->events.front().size();
      stream->unacknowledged.push_back(std::move(stream->events.front()));
      stream->events.pop_front();
      piece.data = reinterpret_cast<const std::uint8_t*>(stream->unacknowledged.back().data());
      piece.size = stream->unacknowledged.back().size();
      piece.last = stream->events.empty() && stream->eventsEnded;
      stream->lastEvent = Clock::now();
      break;
  }
  return piece;
}

void Http3Connection::answerAcknowledged(StreamId id, std::uint64_t bytes) {
  sendProgress_ = Clock::now();
  answerBytes_ += bytes;
  Stream* stream = find(id);
  if (!stream || stream->unacknowledged.empty()) return;
  bool wasFull = stream->unacknowledged.size() >= 16;
  stream->acknowledgedOfFront += bytes;
  while (!stream->unacknowledged.empty() && stream->acknowledgedOfFront >= stream->unacknowledged.front().size()) {
    stream->acknowledgedOfFront -= stream->unacknowledged.front().size();
    stream->unacknowledged.pop_front();
  }
  if (wasFull && stream->source == Stream::Source::File) quic_->resumeAnswer(id);
}

void Http3Connection::streamClosed(StreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  if (stream->sink) {
    try {
      stream->sink->finish(*stream->ctx, BodySink::End::Broken);
    } catch (...) {}
  }
  if (stream->eventsClosed) stream->eventsClosed();
  if (stream->source == Stream::Source::Events) --eventStreams_;
  activity_ = Clock::now();
  updateWaiting();
}

}  // namespace ostrivo::h3
