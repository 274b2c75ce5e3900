#include "http/h1/session.hpp"

#include <array>
#include <atomic>
#include <list>
#include <optional>

#include "base/log.hpp"
#include "http/h1/answer_head.hpp"
#include "http/h1/request_head.hpp"
#include "http/request_steps.hpp"
#include "net/transfer_meter.hpp"

namespace ostrivo {

namespace {

// The most bytes asked for in one read of a head or a body.
constexpr std::size_t headReadSize = 4096;
constexpr std::size_t bodyReadSize = 64 * 1024;

template <class Derived>
class HttpSession : public Connection, public ReadGraceWaiter {
 public:
  HttpSession(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, std::string remote)
      : listener_(std::move(listener)),
        router_(router),
        bodyLimit_(bodyLimit),
        remote_(std::move(remote)),
        client_{listener_->budget().get(), clientKeyOf(remote_)} {}
  ~HttpSession() override { listener_->remove(this); }

  void closeIfIdle() override {
    if (handedOver_) return;
    asio::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
      if (self->waiting_) self->tcp().close();
    });
  }

  void evict() override {
    asio::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
      if (self->handedOver_) return;
      // A stream of events tells its handler it ended.
      if (self->streamClosedHook_) return self->closeStream();
      self->tcp().close();
    });
  }

  const std::string& remote() const { return remote_; }

  // The read grace has passed (ReadGraceSweep, on the connection's loop):
  // the pending read ends, and the connection waits on without a buffer.
  void endReadGrace() {
    readGraceEnded_ = true;
    beast::error_code ignored;
    tcp().socket().cancel(ignored);
  }

 protected:
  Derived& derived() { return static_cast<Derived&>(*this); }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(derived().stream()); }
  const ConnectionTimeouts& timeouts() const { return listener_->timeouts(); }

  // The connection's stream goes to another protocol, and its place in the
  // budget with it: the listener no longer waits for it.
  BudgetPlace leaveListener() {
    handedOver_ = true;
    return listener_->handOver(this);
  }

  // The first request of a connection: its head is due within the header
  // time limit from the start (after the TLS handshake on HTTPS).
  void readFirstRequest() {
    prepareParser();
    readHeader();
  }

 private:
  void prepareParser() {
    waiting_ = true;
    if (headParser_) headParser_->reset();
    else headParser_ = std::make_unique<RequestHeadParser>(64 * 1024);
  }

  // A kept-alive connection idles until the next request's first byte; the
  // header time limit counts from that byte, the idle time limit from here.
  void readNextRequest() {
    waiting_ = true;
    listener_->setWaiting(this, true);
    // Pipelined: the head has begun.
    if (buffer_.size() > 0 || derived().hasBufferedInput()) {
      prepareParser();
      return readHeader();
    }
    if (!idleTimer_) idleTimer_ = std::make_unique<asio::steady_timer>(derived().stream().get_executor());
    idleTimer_->expires_after(timeouts().idle);
    // Most connections that idle never ask again after their first answer,
    // and a flood of them would hold a buffer and a parser each through the
    // grace: only a connection that has carried a second request gets one.
    if (!firstAnswered_) {
      firstAnswered_ = true;
      return waitForNextRequest();
    }
    readInGrace();
  }

  // The read grace (see readGrace): the stream's own time limit is the idle
  // one meanwhile.
  void readInGrace() {
    readGraceEnded_ = false;
    listener_->readGraceSweep(derived().stream().get_executor()).enter(*this);
    tcp().expires_at(idleTimer_->expiry());
    auto done = [self = derived().shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onGraceRead(ec, n);
    };
    derived().stream().async_read_some(buffer_.prepare(headReadSize), std::move(done));
  }

  void onGraceRead(const beast::error_code& ec, std::size_t n) {
    ReadGraceSweep::leave(*this);
    // Cancelled by the sweep: the connection idles on without a buffer.
    if (ec && readGraceEnded_ && tcp().socket().is_open()) return waitForNextRequest();
    if (ec) return fail(ec, Step::Read);
    arrived(n);
    afterOtherReads([](HttpSession& self) {
      self.prepareParser();
      self.readHeader();
    });
  }

  // Many clients keep connections open that they seldom use: while one
  // waits, it holds no read buffer, no parser, no context and no answer
  // head, only its socket, a timer and this object. They are made again
  // once bytes arrive. The idle time limit was set when the wait began
  // (readNextRequest).
  void waitForNextRequest() {
    // The read cancelled at the end of the grace may have left part of a TLS record.
    if (derived().hasBufferedInput()) {
      prepareParser();
      return readHeader();
    }
    headParser_.reset();
    buffer_.shrink_to_fit();
    ctx_.reset();
    out_.reset();
    derived().releaseIdleBuffers();
    idleWaiting_ = true;
    idleTimer_->async_wait([self = derived().shared_from_this()](beast::error_code ec) {
      // As the stream's own time limit does: the wait below ends with the socket.
      if (!ec && self->idleWaiting_) self->tcp().close();
    });
    tcp().socket().async_wait(tcp::socket::wait_read, [self = derived().shared_from_this()](beast::error_code ec) {
      self->idleWaiting_ = false;
      self->idleTimer_->cancel();
      if (ec) return self->fail(ec, Step::WaitForRequest);
      self->prepareParser();
      self->readHeader();
    });
  }

  // One deadline for the whole head: a trickle of header lines does not renew it.
  void readHeader() {
    tcp().expires_after(timeouts().header);
    parseHeader();
  }

  // The head is parsed in place in the connection's buffer, going on from
  // where the last read left it.
  void parseHeader() {
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    switch (headParser_->parse(bytes)) {
      case RequestHeadParser::Status::Complete: {
        ContentArrivalScope arrival(arrival_);
        return onHeader();
      }
      case RequestHeadParser::Status::Refused: return rejectMalformed(headParser_->fault());
      case RequestHeadParser::Status::NeedMore: break;
    }
    readSome(headReadSize, [](HttpSession& self) { self.parseHeader(); });
  }

  // Reads what has arrived into the buffer, then goes on with `next`; a
  // failed read closes the connection.
  template <class Next>
  void readSome(std::size_t most, Next next) {
    derived().stream().async_read_some(
        buffer_.prepare(most), [self = derived().shared_from_this(), next](beast::error_code ec, std::size_t n) {
          if (ec) return self->fail(ec, Step::Read);
          self->arrived(n);
          self->afterOtherReads(next);
        });
  }

  void arrived(std::size_t n) {
    lastRead_ = n;
    buffer_.commit(n);
    arrival_ = contentArrivalStamp();
  }

  // Goes on once the reads that the loop was told of together with this one
  // have been made: the first request among them to read the content takes
  // the pending change notifications, and that one drain serves the others
  // (see ContentArrivalScope), instead of one drain each.
  template <class Next>
  void afterOtherReads(Next next) {
    asio::post(derived().stream().get_executor(), [self = derived().shared_from_this(), next] { next(*self); });
  }

  // --- Failures ---
 protected:
  // The step of a connection that failed.
  enum class Step { WaitForRequest, Read, Write };

  // Every failed step ends here: what is logged and how the connection ends
  // are decided in one place.
  void fail(const beast::error_code& ec, Step where) {
    // A client that left without a TLS goodbye, or reset the connection,
    // gets none either.
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) return derived().closeSocket();
    derived().close();
  }

 private:
  // --- Writing: the answer's head is formatted into the head buffer and
  // goes out with its body in one write where the body is in memory ---

  // The step that runs once everything queued is written, or the write failed.
  using AfterWrite = void (HttpSession::*)(beast::error_code);

  // Writes the head, then the body (in memory, or a range piece by piece),
  // part by part: the send time limit is renewed while bytes move, so only a
  // client that stops reading is cut off.
  void writeParts(AfterWrite next) {
    AnswerOut& o = out();
    // What is left of the head and the body: an empty one is passed over by
    // the socket and by the TLS layer alike.
    auto parts = [&o] {
      return std::array<asio::const_buffer, 2>{asio::buffer(o.head) + o.headSent, asio::buffer(o.body) + o.bodySent};
    };
    // Nearly every answer fits the socket's buffer: sent at once, it takes no
    // operation of the loop and no arming of the send timer. Only with no
    // further request read already, so that the next one is read by an
    // operation and pipelined requests do not nest here.
    while (buffer_.size() == 0) {
      std::size_t n = derived().sendNow(parts());
      if (n == 0) break;
      if (!written(n, next)) return;
    }
    tcp().expires_after(timeouts().send);
    derived().stream().async_write_some(
        parts(), [self = derived().shared_from_this(), next](beast::error_code ec, std::size_t n) {
          HttpSession& session = *self;
          if (ec) return (session.*next)(ec);
          if (session.written(n, next)) session.writeParts(next);
        });
  }

  // Counts n bytes written; true when more is left to write, otherwise the
  // answer is done (or failed) and `next` has run.
  bool written(std::size_t n, AfterWrite next) {
    AnswerOut& o = out();
    // A client that reads a trickle, however steadily, is let go.
    if (!o.meter.moved(n, std::chrono::steady_clock::now())) {
      (this->*next)(beast::error_code(asio::error::timed_out));
      return false;
    }
    std::size_t fromHead = std::min(n, o.head.size() - o.headSent);
    o.headSent += fromHead;
    o.bodySent += n - fromHead;
    if (o.headSent < o.head.size() || o.bodySent < o.body.size()) return true;
    if (o.range && o.rangeSent < o.range->size()) {
      if (readRangePiece()) return true;
      (this->*next)(beast::error_code(asio::error::broken_pipe));
      return false;
    }
    (this->*next)({});
    return false;
  }

  // The next piece of a body from a file into the range buffer; false when the
  // file shrank under the answer or failed (the connection then ends).
  bool readRangePiece() {
    constexpr std::size_t kPiece = 64 * 1024;
    AnswerOut& o = out();
    if (!o.rangeBuffer) o.rangeBuffer = std::make_unique<char[]>(kPiece);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(o.range->size() - o.rangeSent, kPiece));
    ssize_t n = o.range->readAt(o.rangeSent, o.rangeBuffer.get(), want);
    if (n <= 0) return false;
    o.rangeSent += static_cast<std::uint64_t>(n);
    o.body = std::string_view(o.rangeBuffer.get(), static_cast<std::size_t>(n));
    o.bodySent = 0;
    return true;
  }

  // Writes the head and `body` (which must stay put until `next` runs), or
  // the head and a file range, read piece by piece.
  void writeHeadAnd(std::string_view body, AfterWrite next, const BodyRange* range = nullptr) {
    AnswerOut& o = out();
    o.headSent = o.bodySent = 0;
    o.body = body;
    o.range = range;
    o.rangeSent = 0;
    o.meter.start(listener_->minimumRate(), std::chrono::steady_clock::now());
    if (range && range->size() > 0 && !readRangePiece())
      return (this->*next)(beast::error_code(asio::error::broken_pipe));
    writeParts(next);
  }

  // Writes the head and the answer's body: its bytes, held bytes or a file range.
  void writeAnswer(AfterWrite next) {
    Response& res = ctx_->res;
    if (!res.range) return writeHeadAnd(res.body, next);
    if (res.range->isHeld()) return writeHeadAnd(res.range->held(), next);
    writeHeadAnd({}, next, &*res.range);
  }

  // --- Reading a request ---

  void onHeader() {
    waiting_ = false;
    listener_->setWaiting(this, false);
    started_ = std::chrono::steady_clock::now();
    const RequestHead& head = headParser_->head();
    // The request as the handlers see it, copied once from the buffer; the
    // context is kept from one request of the connection to the next.
    if (ctx_) ctx_->clear();
    else ctx_ = std::make_shared<Context>();
    Context& ctx = *ctx_;
    ctx.req.reserve(headParser_->headSize(), head.fieldCount());
    ctx.req.setHead(head.method(), head.target(), head.version(), head.keepAlive());
    for (const HeadField& f : head) ctx.req.addField(f.name, f.value);
    framing_ = head.framing();
    bodyLeft_ = head.contentLength();
    buffer_.consume(headParser_->headSize());
    targetServed_ = prepareContext(ctx, remote_, client_, Derived::kTls, false);
    // The route's limit; a declared length over it is answered at once.
    std::uint64_t limit = targetServed_ ? router_.bodyLimitOf(ctx, bodyLimit_) : bodyLimit_;
    bool tooLarge = framing_ == BodyFraming::Length && bodyLeft_ > limit;
    ctx.bodyTooLarge = tooLarge;
    if (!targetServed_ || tooLarge) return process();
    if (framing_ == BodyFraming::None || (framing_ == BodyFraming::Length && bodyLeft_ == 0)) return process();
    if (framing_ == BodyFraming::Chunked) decoder_.emplace(limit);
    if (router_.streamsBody(ctx)) return processStreamed();
    continueThenRead(&HttpSession::onReadyForBody);
  }

  // Answers "Expect: 100-continue" before the body is read, then reads it.
  void continueThenRead(AfterWrite readBody) {
    if (!beast::iequals(ctx_->req.header("Expect"), "100-continue")) return (this->*readBody)({});
    out().head.assign("HTTP/1.1 100 Continue\r\n\r\n");
    writeHeadAnd({}, readBody);
  }

  enum class BodyStep { Done, NeedMore, TooLarge, Malformed, SinkFailed, TooSlow };

  // Hands the body bytes the buffer holds to the request (or to the sink of
  // a streamed route) and takes them out of the buffer.
  BodyStep takeBody(BodySink* sink, HttpFault& fault) {
    bool sinkFailed = false;
    auto piece = [&](std::string_view bytes) {
      if (!sink) {
        ctx_->req.body.append(bytes);
        return;
      }
      if (sinkFailed) return;
      try {
        sink->write(bytes);
      } catch (...) {
        // Nothing may escape into the networking code: end the body as broken.
        sinkFailed = true;
      }
    };
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    BodyStep step = BodyStep::NeedMore;
    if (framing_ == BodyFraming::Length) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, bytes.size()));
      piece(bytes.substr(0, n));
      buffer_.consume(n);
      bodyLeft_ -= n;
      if (bodyLeft_ == 0) step = BodyStep::Done;
    } else {
      std::size_t used = 0;
      auto status = decoder_->decode(bytes, used, piece);
      buffer_.consume(used);
      if (status == ChunkedDecoder::Status::Done) step = BodyStep::Done;
      if (status == ChunkedDecoder::Status::Refused) {
        fault = decoder_->fault();
        step = fault == HttpFault::BodyTooLarge ? BodyStep::TooLarge : BodyStep::Malformed;
      }
    }
    return sinkFailed ? BodyStep::SinkFailed : step;
  }

  // Reads the body piece by piece; the body time limit is renewed by every
  // piece, so a long upload that keeps moving is never cut.
  // The body must move at the minimum rate besides (see MinimumRate).
  template <class Done>
  void readBodyPieces(BodySink* sink, Done done) {
    bodyMeter_.start(listener_->minimumRate(), std::chrono::steady_clock::now());
    lastRead_ = 0;
    readMoreBody(sink, done);
  }

  template <class Done>
  void readMoreBody(BodySink* sink, Done done) {
    HttpFault fault = HttpFault::None;
    BodyStep step = takeBody(sink, fault);
    if (step != BodyStep::NeedMore) return done(*this, step, fault);
    if (!bodyMeter_.moved(std::exchange(lastRead_, 0), std::chrono::steady_clock::now()))
      return done(*this, BodyStep::TooSlow, fault);
    tcp().expires_after(timeouts().body);
    readSome(bodyReadSize, [sink, done](HttpSession& self) { self.readMoreBody(sink, done); });
  }

  // 408 and the end of the connection: the rest of the body is not read.
  void answerTooSlow() {
    Context& ctx = *ctx_;
    ctx.closeConnection = true;
    ctx.send(Status::RequestTimeout, "text/plain; charset=utf-8", "request body too slow\n");
    respond();
  }

  // After "100 Continue" went out, or at once without Expect.
  void onReadyForBody(beast::error_code ec) {
    if (ec) return fail(ec, Step::Write);
    readBodyPieces(nullptr, [](HttpSession& self, BodyStep step, HttpFault fault) { self.onBody(step, fault); });
  }

  void onBody(BodyStep step, HttpFault fault) {
    decoder_.reset();
    if (step == BodyStep::TooSlow) return answerTooSlow();
    if (step == BodyStep::TooLarge) ctx_->bodyTooLarge = true;
    else if (step != BodyStep::Done) return rejectMalformed(fault);
    process();
  }

  void rejectMalformed(HttpFault fault) {
    std::string_view body = malformedAnswer(out().head, fault);
    writeHeadAnd(body, &HttpSession::onClosingAnswerWritten);
  }

  // Whether it went out or not, the connection ends.
  void onClosingAnswerWritten(beast::error_code) { derived().close(); }

  // A route that takes its body as a stream: the chain runs on the header,
  // then the body goes piece by piece into the sink that the handler left.
  void processStreamed() {
    Context& ctx = *ctx_;
    runGuarded(ctx, [&] { router_.dispatch(ctx); });
    if (!ctx.bodySink || ctx.answered) {
      // The body stays unread, so the connection cannot carry another request.
      ctx.bodySink.reset();
      ctx.closeConnection = true;
      return respond();
    }
    continueThenRead(&HttpSession::onReadyForStreamedBody);
  }

  void onReadyForStreamedBody(beast::error_code ec) {
    if (ec) {
      ctx_->bodySink->finish(*ctx_, BodySink::End::Broken);
      return fail(ec, Step::Write);
    }
    readBodyPieces(ctx_->bodySink.get(),
                   [](HttpSession& self, BodyStep step, HttpFault) { self.onStreamedBody(step); });
  }

  void onStreamedBody(BodyStep step) {
    Context& ctx = *ctx_;
    auto sink = std::move(ctx.bodySink);
    decoder_.reset();
    if (step == BodyStep::TooLarge) {
      finishStreamedBody(ctx, *sink, BodySink::End::TooLarge);
      return respond();
    }
    if (step == BodyStep::TooSlow) {
      sink->finish(ctx, BodySink::End::Broken);
      ctx.answered = false;
      return answerTooSlow();
    }
    if (step != BodyStep::Done) {
      sink->finish(ctx, BodySink::End::Broken);
      return derived().close();
    }
    finishStreamedBody(ctx, *sink, BodySink::End::Complete);
    respond();
  }

  void process() {
    Context& ctx = *ctx_;
    if (!targetServed_) return respond();
    dispatchRequest(router_, ctx);
    if (ctx.upgrade && !ctx.answered) return takeOver();
    if (ctx.deferred) {
      return runOnWorkers(ctx_, derived().stream().get_executor(),
                          [self = derived().shared_from_this()] { self->respond(); });
    }
    respond();
  }

  void countAndLog(unsigned status) { ostrivo::countAndLog(*ctx_, status, started_); }

  // The connection leaves the listener, which no longer waits for it, and
  // its stream goes to the protocol that took it over, with the request in
  // the type the WebSocket library takes.
  void takeOver() {
    // A client with as many WebSocket clients as it may have is told to come back later.
    if (client_.budget && !client_.budget->mayHold(this, Holding::WebSocket)) {
      ctx_->upgrade = {};
      ctx_->closeConnection = true;
      ctx_->answerBusy();
      return respond();
    }
    BudgetPlace place = leaveListener();
    countAndLog(101);
    auto ctx = std::move(ctx_);
    const Request& req = ctx->req;
    UpgradeRequest upgrade;
    upgrade.method_string(req.methodName());
    upgrade.target(req.target());
    upgrade.version(req.version());
    req.forEachField([&](std::string_view name, std::string_view value) { upgrade.insert(name, value); });
    upgrade.body() = req.body;
    derived().handOver(ctx->upgrade, std::move(upgrade), std::move(place));
  }

  void respond() {
    Context& ctx = *ctx_;
    if (ctx.streamed && client_.budget &&
        !client_.budget->moveTo(this, derived().shared_from_this(), Holding::EventStream)) {
      // The client holds as many streams of events as it may.
      if (auto closed = std::move(ctx.streamed.closed)) closed();
      ctx.streamed = {};
      ctx.closeConnection = true;
      ctx.answerBusy();
    }
    if (ctx.streamed) return openStream();
    keepAlive_ = ctx.req.keepAlive() && !ctx.closeConnection && !ctx.bodyTooLarge;
    AnswerFraming framing = finishAnswer(ctx);
    countAndLog(framing.status);
    unsigned version = ctx.req.version();
    startAnswerHead(out().head, version, framing.status, ctx.res.fieldLines());
    endAnswerHead(out().head, version, framing.hasLength ? std::optional<std::uint64_t>(framing.length) : std::nullopt, keepAlive_);
    writeAnswer(&HttpSession::onAnswerWritten);
  }

  void onAnswerWritten(beast::error_code ec) {
    // The context's memory stays for the connection's next request.
    ctx_->res.range.reset();
    out().range = nullptr;
    if (ec) return fail(ec, Step::Write);
    if (!keepAlive_) return derived().close();
    readNextRequest();
  }

  // --- An answer that goes on after its head (see StreamedAnswer) ---

  // The connection's end of the stream; it holds the session weakly.
  class SessionStream : public AnswerStream {
   public:
    explicit SessionStream(std::weak_ptr<Derived> session) : session_(std::move(session)) {}
    void send(std::string piece) override {
      if (auto self = session_.lock())
        asio::post(self->stream().get_executor(), [self, piece = std::move(piece)]() mutable {
          static_cast<HttpSession&>(*self).queueStreamPiece(std::move(piece));
        });
    }
    void end() override {
      if (auto self = session_.lock())
        asio::post(self->stream().get_executor(), [self] { static_cast<HttpSession&>(*self).endStream(); });
    }

   private:
    std::weak_ptr<Derived> session_;
  };

  // The head goes out without a length: the body ends with the connection.
  void openStream() {
    Response& res = ctx_->res;
    auto status = static_cast<unsigned>(res.status);
    countAndLog(status);
    startAnswerHead(out().head, ctx_->req.version(), status, res.fieldLines());
    endAnswerHead(out().head, ctx_->req.version(), std::nullopt, false);
    writeHeadAnd({}, &HttpSession::onStreamHeadWritten);
  }

  void onStreamHeadWritten(beast::error_code ec) {
    auto streamed = std::move(ctx_->streamed);
    ctx_.reset();
    streamClosedHook_ = std::move(streamed.closed);
    if (ec) return closeStream();
    streamOpened(std::move(streamed.opened));
  }

  void streamOpened(std::function<void(std::shared_ptr<AnswerStream>)> opened) {
    // Waiting like an idle connection: shutdown and the budget may close it.
    waiting_ = true;
    listener_->setWaiting(this, true);
    // The client sends nothing more; a read that never times out tells
    // when it leaves. Writes keep the send time limit.
    tcp().expires_never();
    readUntilClientLeaves();
    renewStreamIdleLimit();
    opened(std::make_shared<SessionStream>(derived().weak_from_this()));
  }

  void readUntilClientLeaves() {
    buffer_.clear();
    derived().stream().async_read_some(buffer_.prepare(1024),
                                       [self = derived().shared_from_this()](beast::error_code ec, std::size_t) {
                                         if (ec) return self->closeStream();
                                         self->readUntilClientLeaves();
                                       });
  }

  // A stream that has sent nothing for the idle time limit ends.
  void renewStreamIdleLimit() {
    if (streamClosed_) return;
    if (!idleTimer_) idleTimer_ = std::make_unique<asio::steady_timer>(derived().stream().get_executor());
    idleTimer_->expires_after(timeouts().idle);
    idleTimer_->async_wait([self = derived().shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeStream();
    });
  }

  void queueStreamPiece(std::string piece) {
    if (streamClosed_ || streamEnding_) return;
    streamBacklog_ += piece.size();
    streamQueue_.push_back(std::move(piece));
    if (!streamWriting_) writeStreamPiece();
    if (streamBacklog_ > kAnswerStreamBacklog) closeStream();
  }

  void endStream() {
    streamEnding_ = true;
    if (!streamWriting_) writeStreamPiece();
  }

  void writeStreamPiece() {
    if (streamClosed_) return;
    if (streamQueue_.empty()) {
      if (streamEnding_) closeStream();
      return;
    }
    streamWriting_ = true;
    streamPiece_ = std::move(streamQueue_.front());
    streamQueue_.pop_front();
    streamBacklog_ -= streamPiece_.size();
    streamPieceWritten_ = 0;
    writeRestOfStreamPiece();
  }

  // The send time limit is renewed by every part of the piece that moves,
  // so only a client that stops reading is cut off, however large the piece.
  void writeRestOfStreamPiece() {
    tcp().expires_after(timeouts().send);
    derived().stream().async_write_some(
        asio::buffer(streamPiece_) + streamPieceWritten_,
        [self = derived().shared_from_this()](beast::error_code ec, std::size_t written) {
          if (ec) {
            self->streamWriting_ = false;
            return self->closeStream();
          }
          self->streamPieceWritten_ += written;
          if (self->streamPieceWritten_ < self->streamPiece_.size()) return self->writeRestOfStreamPiece();
          self->streamWriting_ = false;
          self->renewStreamIdleLimit();
          self->writeStreamPiece();
        });
  }

  // Runs the handler's `closed` once; the pending read and write end with
  // the socket, and the session with them.
  void closeStream() {
    if (streamClosed_) return;
    streamClosed_ = true;
    streamQueue_.clear();
    if (idleTimer_) idleTimer_->cancel();
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().close();
    if (auto closed = std::move(streamClosedHook_)) closed();
  }

 protected:
  std::shared_ptr<Listener> listener_;
  const Router& router_;
  std::uint64_t bodyLimit_;
  std::string remote_;
  ClientPlaces client_;
  beast::flat_buffer buffer_;

 private:
  // On the heap, so that an idle connection does not carry it; kept from one
  // request to the next while requests follow each other.
  std::unique_ptr<RequestHeadParser> headParser_;
  // How the body of the request being read is framed.
  BodyFraming framing_ = BodyFraming::None;
  std::uint64_t bodyLeft_ = 0;  // of a body with a length
  std::optional<ChunkedDecoder> decoder_;
  // The request being served; kept, cleared, for the connection's next one.
  std::shared_ptr<Context> ctx_;
  bool targetServed_ = false;
  bool keepAlive_ = false;
  // The answer being written: its head, then a body in memory (body) or a
  // file range read piece by piece into rangeBuffer. On the heap, made on
  // the first answer and given back with the buffers while the connection
  // waits, so that an idle connection carries only the pointer.
  struct AnswerOut {
    std::string head;
    std::size_t headSent = 0, bodySent = 0;
    std::string_view body;
    const BodyRange* range = nullptr;
    std::uint64_t rangeSent = 0;
    std::unique_ptr<char[]> rangeBuffer;
    TransferMeter meter;  // the minimum rate of the answer
  };
  std::unique_ptr<AnswerOut> out_;
  AnswerOut& out() {
    if (!out_) out_ = std::make_unique<AnswerOut>();
    return *out_;
  }
  std::atomic<bool> waiting_{true};
  std::atomic<bool> handedOver_{false};
  std::chrono::steady_clock::time_point started_;
  // The idle time limit between requests and of a streamed answer.
  std::unique_ptr<asio::steady_timer> idleTimer_;
  bool idleWaiting_ = false;
  bool readGraceEnded_ = false;  // the sweep cancelled the grace's read
  bool firstAnswered_ = false;   // the answers after the first get a read grace
  // The drain clock's reading after the last read that brought bytes.
  std::uint64_t arrival_ = 0;
  std::size_t lastRead_ = 0;  // bytes the last read brought
  TransferMeter bodyMeter_;    // the minimum rate of the request's body
  // A streamed answer's state, on the connection's loop. A list, since an
  // empty deque already holds a block of memory.
  std::list<std::string> streamQueue_;
  std::string streamPiece_;  // the piece being written
  std::size_t streamPieceWritten_ = 0;
  std::size_t streamBacklog_ = 0;  // bytes in streamQueue_
  bool streamWriting_ = false, streamEnding_ = false, streamClosed_ = false;
  std::function<void()> streamClosedHook_;
};

class PlainSession : public HttpSession<PlainSession>, public std::enable_shared_from_this<PlainSession> {
 public:
  static constexpr bool kTls = false;
  PlainSession(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, tcp::socket socket,
               std::string remote)
      : HttpSession(std::move(listener), router, bodyLimit, std::move(remote)), stream_(std::move(socket)) {}
  beast::tcp_stream& stream() { return stream_; }
  // The kernel holds whatever has arrived: a wait for readability sees it.
  bool hasBufferedInput() { return false; }
  void run() {
    // Sends may then be tried at once (sendNow). An accepted socket is
    // non-blocking already; Asio would make another one so on its first
    // operation anyway.
    beast::error_code ignored;
    if (!stream_.socket().non_blocking()) stream_.socket().non_blocking(true, ignored);
    readFirstRequest();
  }
  // What the socket takes of the buffers now, without waiting; 0 when it
  // takes nothing or fails (the operation that follows tells why).
  std::size_t sendNow(const std::array<asio::const_buffer, 2>& parts) {
    if (!stream_.socket().non_blocking()) return 0;
    beast::error_code ec;
    std::size_t n = stream_.socket().write_some(parts, ec);
    return ec ? 0 : n;
  }
  void handOver(const Upgrade& upgrade, UpgradeRequest&& req, BudgetPlace&& place) {
    if (upgrade.plain) return upgrade.plain(std::move(stream_), std::move(req), std::move(place));
    close();
  }
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }
  void closeSocket() { close(); }
  // The kernel holds a plain connection's bytes.
  void releaseIdleBuffers() {}

 private:
  beast::tcp_stream stream_;
};

class TlsSession : public HttpSession<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  static constexpr bool kTls = true;
  TlsSession(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, TlsStream&& stream,
             std::string remote)
      : HttpSession(std::move(listener), router, bodyLimit, std::move(remote)), stream_(std::move(stream)) {}
  TlsStream& stream() { return stream_; }
  // Bytes the TLS layer has taken off the socket and not handed out yet (a
  // record that held more than one request): a wait for readability on the
  // socket would not see them.
  bool hasBufferedInput() { return stream_.hasBufferedInput(); }
  void releaseIdleBuffers() { stream_.releaseIdleBuffers(); }
  void handOver(const Upgrade& upgrade, UpgradeRequest&& req, BudgetPlace&& place) {
    if (upgrade.tls) return upgrade.tls(std::move(stream_), std::move(req), std::move(place));
    closeSocket();
  }
  void run() { readFirstRequest(); }
  // Records are sent by the TLS layer's operations.
  std::size_t sendNow(const std::array<asio::const_buffer, 2>&) { return 0; }
  void close() {
    // The peer's close_notify is waited for no longer than a send.
    tcp().expires_after(timeouts().send);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->closeSocket(); });
  }
  // Without close_notify.
  void closeSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  TlsStream stream_;
};

template <class Session>
void endReadGraceOf(ReadGraceWaiter& waiter) {
  static_cast<Session&>(waiter).endReadGrace();
}

template <class Session, class Transport>
void serve(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, Transport&& transport,
           std::string remote) {
  auto session = std::make_shared<Session>(listener, router, bodyLimit, std::move(transport), std::move(remote));
  if (listener->add(session, session->remote())) session->run();
}

}  // namespace

void serveHttp1(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, tcp::socket socket,
                std::string remote) {
  serve<PlainSession>(std::move(listener), router, bodyLimit, std::move(socket), std::move(remote));
}

void serveHttp1(std::shared_ptr<Listener> listener, const Router& router, std::uint64_t bodyLimit, TlsStream&& stream,
                std::string remote) {
  serve<TlsSession>(std::move(listener), router, bodyLimit, std::move(stream), std::move(remote));
}

ReadGraceSweep::EndGrace http1ReadGraceEnd(bool tls) {
  return tls ? &endReadGraceOf<TlsSession> : &endReadGraceOf<PlainSession>;
}

}  // namespace ostrivo
