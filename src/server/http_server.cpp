#include "server/http_server.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <future>
#include <list>
#include <optional>

#include <unistd.h>

#include <cerrno>

#include <boost/intrusive/list.hpp>

#include "platform/files.hpp"
#include "net/acme_challenges.hpp"
#include "handlers/core_handlers.hpp"
#include "http/h2/session.hpp"
#include "base/log.hpp"
#include "http/h1/request_head.hpp"
#include "http/request_steps.hpp"
#include "base/strings.hpp"
#include "base/task_count.hpp"
#include "base/worker_pool.hpp"

namespace ostrivo {

// A busy client sends its next request on a kept-alive connection within
// milliseconds of the answer. For a short grace after each answer the
// connection keeps a read with a buffer pending: the loop reads the request
// where it learns of it, and nothing is asked of the kernel to arm the read
// (a wait without a buffer costs a change of the loop's epoll interest each
// time). Once the grace has passed, the connection gives the buffer back and
// waits without one, so that an idle connection holds little memory.
constexpr std::chrono::milliseconds readGrace{100};

// A connection in its read grace: no more than its place in the sweep's
// list, so that an idle connection carries nothing else for it.
struct ReadGraceWaiter {
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> graceLink;
};

// Ends the read graces of one loop's connections. One timer per loop, not one
// per answer: a timer that becomes the loop's earliest costs a system call to
// set, and a grace is far shorter than any other time limit. Each tick ends
// the graces that began before the previous tick, so a grace lasts between
// one and two periods; the timer runs only while some connection is in grace.
class ReadGraceSweep : public std::enable_shared_from_this<ReadGraceSweep> {
 public:
  // `endGrace` cancels a waiter's pending read; one function serves the
  // server's one kind of connection.
  using EndGrace = void (*)(ReadGraceWaiter&);
  ReadGraceSweep(asio::io_context& loop, EndGrace endGrace) : loop_(loop), timer_(loop), endGrace_(endGrace) {}

  bool runs(const asio::any_io_executor& executor) const {
    return &asio::query(executor, asio::execution::context) == &loop_;
  }

  void enter(ReadGraceWaiter& waiter) {
    waiter.graceLink.unlink();
    entered_.push_back(waiter);
    if (!ticking_) tick();
  }

  // The read ended by itself; a destroyed waiter leaves on its own too.
  static void leave(ReadGraceWaiter& waiter) { waiter.graceLink.unlink(); }

 private:
  void tick() {
    ticking_ = true;
    timer_.expires_after(readGrace);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->ticking_ = false;
      if (ec) return;
      while (!self->due_.empty()) {
        ReadGraceWaiter& waiter = self->due_.front();
        self->due_.pop_front();
        self->endGrace_(waiter);
      }
      self->due_.swap(self->entered_);
      if (!self->due_.empty()) self->tick();
    });
  }

  using Waiters = boost::intrusive::list<
      ReadGraceWaiter,
      boost::intrusive::member_hook<ReadGraceWaiter, decltype(ReadGraceWaiter::graceLink), &ReadGraceWaiter::graceLink>,
      boost::intrusive::constant_time_size<false>>;
  asio::io_context& loop_;
  asio::steady_timer timer_;
  EndGrace endGrace_;
  Waiters entered_;  // since the last tick
  Waiters due_;      // before it: their grace ends at the next tick
  bool ticking_ = false;
};

namespace {

// The most bytes asked for in one read of a head or a body.
constexpr std::size_t headReadSize = 4096;
constexpr std::size_t bodyReadSize = 64 * 1024;

template <class Derived>
class HttpSession : public Connection, public ReadGraceWaiter {
 public:
  HttpSession(std::shared_ptr<HttpServer> server, beast::flat_buffer buffer, std::string remote)
      : server_(std::move(server)), buffer_(std::move(buffer)), remote_(std::move(remote)) {}
  ~HttpSession() override { server_->remove(this); }

  void closeIfIdle() override {
    if (handedOver_) return;
    asio::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
      if (self->waiting_) self->tcp().close();
    });
  }

  void evict() override {
    asio::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
      if (!self->handedOver_) self->tcp().close();
    });
  }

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
  const ConnectionTimeouts& timeouts() const { return server_->options().timeouts; }

  // The connection's stream goes to another protocol: the listener no
  // longer counts it here.
  void leaveListener() {
    handedOver_ = true;
    server_->remove(this);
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
    server_->setWaiting(this, true);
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
    server_->readGraceSweep(derived().stream().get_executor()).enter(*this);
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
  enum class Step { Handshake, WaitForRequest, Read, Write };

  // Every failed step ends here: what is logged and how the connection ends
  // are decided in one place.
  void fail(const beast::error_code& ec, Step where) {
    if (where == Step::Handshake) {
      // A client that gave up, or was too slow, is no error worth a line.
      if (ec != asio::error::eof && ec != asio::error::operation_aborted && ec != beast::error::timeout)
        logf("http: TLS handshake error from %s: %s", remote_.c_str(), ec.message().c_str());
      return derived().closeSocket();
    }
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
    tcp().expires_after(timeouts().send);
    AnswerOut& o = out();
    // What is left of the head and the body: an empty one is passed over by
    // the socket and by the TLS layer alike.
    std::array<asio::const_buffer, 2> parts{asio::buffer(o.head) + o.headSent, asio::buffer(o.body) + o.bodySent};
    derived().stream().async_write_some(
        parts, [self = derived().shared_from_this(), next](beast::error_code ec, std::size_t n) {
          HttpSession& session = *self;
          if (ec) return (session.*next)(ec);
          AnswerOut& o = session.out();
          std::size_t fromHead = std::min(n, o.head.size() - o.headSent);
          o.headSent += fromHead;
          o.bodySent += n - fromHead;
          if (o.headSent < o.head.size() || o.bodySent < o.body.size()) return session.writeParts(next);
          if (o.range && o.rangeSent < o.range->size()) {
            if (!session.readRangePiece()) return (session.*next)(beast::error_code(asio::error::broken_pipe));
            return session.writeParts(next);
          }
          (session.*next)({});
        });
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

  static void appendNumber(std::string& out, std::uint64_t number) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  }

  // The status line and the answer's own fields, without the blank line.
  void startHead(unsigned version, unsigned status, std::string_view fieldLines) {
    std::string& head = out().head;
    head.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendNumber(head, status);
    head += ' ';
    head += reasonPhrase(status);
    head += "\r\n";
    head += fieldLines;
  }

  // The fields that frame the answer on this connection, and the blank line.
  void endHead(unsigned version, std::optional<std::uint64_t> length, bool keepAlive) {
    std::string& head = out().head;
    head += "Date: ";
    head += dateHeader();
    head += "\r\n";
    if (!keepAlive && version != 10) head += "Connection: close\r\n";
    if (keepAlive && version == 10) head += "Connection: keep-alive\r\n";
    if (length) {
      head += "Content-Length: ";
      appendNumber(head, *length);
      head += "\r\n";
    }
    head += "\r\n";
  }

  // --- Reading a request ---

  void onHeader() {
    waiting_ = false;
    server_->setWaiting(this, false);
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
    // A declared length over the limit is answered at once.
    bool tooLarge = framing_ == BodyFraming::Length && bodyLeft_ > server_->options().bodyLimit;
    targetServed_ = prepareContext(ctx, remote_, server_->options().tls != nullptr, tooLarge);
    if (!targetServed_ || tooLarge) return process();
    if (framing_ == BodyFraming::None || (framing_ == BodyFraming::Length && bodyLeft_ == 0)) return process();
    if (framing_ == BodyFraming::Chunked) decoder_.emplace(server_->options().bodyLimit);
    if (server_->router().streamsBody(ctx)) return processStreamed();
    continueThenRead(&HttpSession::onReadyForBody);
  }

  // Answers "Expect: 100-continue" before the body is read, then reads it.
  void continueThenRead(AfterWrite readBody) {
    if (!beast::iequals(ctx_->req.header("Expect"), "100-continue")) return (this->*readBody)({});
    out().head.assign("HTTP/1.1 100 Continue\r\n\r\n");
    writeHeadAnd({}, readBody);
  }

  enum class BodyStep { Done, NeedMore, TooLarge, Malformed, SinkFailed };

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
  template <class Done>
  void readBodyPieces(BodySink* sink, Done done) {
    HttpFault fault = HttpFault::None;
    BodyStep step = takeBody(sink, fault);
    if (step != BodyStep::NeedMore) return done(*this, step, fault);
    tcp().expires_after(timeouts().body);
    readSome(bodyReadSize, [sink, done](HttpSession& self) { self.readBodyPieces(sink, done); });
  }

  // After "100 Continue" went out, or at once without Expect.
  void onReadyForBody(beast::error_code ec) {
    if (ec) return fail(ec, Step::Write);
    readBodyPieces(nullptr, [](HttpSession& self, BodyStep step, HttpFault fault) { self.onBody(step, fault); });
  }

  void onBody(BodyStep step, HttpFault fault) {
    decoder_.reset();
    if (step == BodyStep::TooLarge) ctx_->bodyTooLarge = true;
    else if (step != BodyStep::Done) return rejectMalformed(fault);
    process();
  }

  void rejectMalformed(HttpFault fault) {
    bool tooLarge = faultStatus(fault) == 431;
    std::string_view body = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
    startHead(11, tooLarge ? 431 : 400, "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
    std::string& head = out().head;
    head += "Content-Length: ";
    appendNumber(head, body.size());
    head += "\r\n\r\n";
    writeHeadAnd(body, &HttpSession::onClosingAnswerWritten);
  }

  // Whether it went out or not, the connection ends.
  void onClosingAnswerWritten(beast::error_code) { derived().close(); }

  // A route that takes its body as a stream: the chain runs on the header,
  // then the body goes piece by piece into the sink that the handler left.
  void processStreamed() {
    Context& ctx = *ctx_;
    runGuarded(ctx, [&] { server_->router().dispatch(ctx); });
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
      sink->finish(ctx, BodySink::End::TooLarge);
      ctx.bodyTooLarge = true;
      limitRequestSize(ctx);
      return respond();
    }
    if (step != BodyStep::Done) {
      sink->finish(ctx, BodySink::End::Broken);
      return derived().close();
    }
    runGuarded(ctx, [&] { sink->finish(ctx, BodySink::End::Complete); });
    respond();
  }

  void process() {
    Context& ctx = *ctx_;
    if (!targetServed_) return respond();
    dispatchRequest(server_->router(), ctx);
    if (ctx.upgrade && !ctx.answered) return takeOver();
    if (ctx.deferred) {
      // The handler may block: run it on the workers, answer from here.
      asio::post(workerPool(), [self = derived().shared_from_this()] {
        runGuarded(*self->ctx_, [&] { self->ctx_->deferred(*self->ctx_); });
        asio::post(self->derived().stream().get_executor(), [self] { self->respond(); });
      });
      return;
    }
    respond();
  }

  void countAndLog(unsigned status) { ostrivo::countAndLog(*ctx_, status, started_, remote_); }

  // The connection leaves the listener, which no longer waits for it, and
  // its stream goes to the protocol that took it over, with the request in
  // the type the WebSocket library takes.
  void takeOver() {
    leaveListener();
    countAndLog(101);
    auto ctx = std::move(ctx_);
    const Request& req = ctx->req;
    UpgradeRequest upgrade;
    upgrade.method_string(req.methodName());
    upgrade.target(req.target());
    upgrade.version(req.version());
    req.forEachField([&](std::string_view name, std::string_view value) { upgrade.insert(name, value); });
    upgrade.body() = req.body;
    derived().handOver(ctx->upgrade, std::move(upgrade));
  }

  void respond() {
    Context& ctx = *ctx_;
    if (ctx.streamed) return openStream();
    keepAlive_ = ctx.req.keepAlive() && !ctx.closeConnection && !ctx.bodyTooLarge;
    AnswerFraming framing = finishAnswer(ctx);
    countAndLog(framing.status);
    unsigned version = ctx.req.version();
    startHead(version, framing.status, ctx.res.fieldLines());
    endHead(version, framing.hasLength ? std::optional<std::uint64_t>(framing.length) : std::nullopt, keepAlive_);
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
    startHead(ctx_->req.version(), status, res.fieldLines());
    endHead(ctx_->req.version(), std::nullopt, false);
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
    server_->setWaiting(this, true);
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
  std::shared_ptr<HttpServer> server_;
  beast::flat_buffer buffer_;
  std::string remote_;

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
  PlainSession(std::shared_ptr<HttpServer> server, tcp::socket socket, std::string remote)
      : HttpSession(std::move(server), beast::flat_buffer(), std::move(remote)), stream_(std::move(socket)) {}
  beast::tcp_stream& stream() { return stream_; }
  // The kernel holds whatever has arrived: a wait for readability sees it.
  bool hasBufferedInput() { return false; }
  void run() { readFirstRequest(); }
  void handOver(const Upgrade& upgrade, UpgradeRequest&& req) {
    if (upgrade.plain) return upgrade.plain(std::move(stream_), std::move(req));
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
  TlsSession(std::shared_ptr<HttpServer> server, tcp::socket socket, ssl::context& tls, std::string remote)
      : HttpSession(std::move(server), beast::flat_buffer(), std::move(remote)),
        stream_(std::move(socket), tls.native_handle()) {}
  TlsStream& stream() { return stream_; }
  // Bytes the TLS layer has taken off the socket and not handed out yet (a
  // record that held more than one request): a wait for readability on the
  // socket would not see them.
  bool hasBufferedInput() { return stream_.hasBufferedInput(); }
  void releaseIdleBuffers() { stream_.releaseIdleBuffers(); }
  void handOver(const Upgrade& upgrade, UpgradeRequest&& req) {
    if (upgrade.tls) return upgrade.tls(std::move(stream_), std::move(req));
    closeSocket();
  }
  void run() {
    tcp().expires_after(timeouts().tlsHandshake);
    stream_.async_handshake([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail(ec, Step::Handshake);
      // A CA validating a TLS-ALPN-01 challenge has seen what it came for.
      if (isAcmeValidationHandshake(self->stream_.native_handle())) return self->close();
      if (self->server_->options().http2 && negotiatedHttp2(self->stream_.native_handle())) {
        // HTTP/2 registers the connection anew, under its own session.
        self->leaveListener();
        return serveHttp2(self->server_, std::move(self->stream_), self->remote_);
      }
      self->readFirstRequest();
    });
  }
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

}  // namespace

HttpServer::HttpServer(std::vector<asio::io_context*> loops, const Router& router, ServerOptions options)
    : router_(router), options_(std::move(options)) {
  ReadGraceSweep::EndGrace endGrace = options_.tls ? &endReadGraceOf<TlsSession> : &endReadGraceOf<PlainSession>;
  for (asio::io_context* loop : loops) {
    acceptors_.push_back(std::make_unique<tcp::acceptor>(*loop));
    readGraceSweeps_.push_back(std::make_shared<ReadGraceSweep>(*loop, endGrace));
  }
}

ReadGraceSweep& HttpServer::readGraceSweep(const asio::any_io_executor& executor) {
  for (auto& sweep : readGraceSweeps_)
    if (sweep->runs(executor)) return *sweep;
  // Connections run on the loops the server was made with.
  return *readGraceSweeps_.front();
}

void HttpServer::start() {
  runningTasks().enter();
  beast::error_code ec;
  // Every loop has a listening socket of its own on the port (SO_REUSEPORT):
  // the kernel hands each new connection to one of them, so a connection
  // wakes one loop only and lives on it from accept to close. Linux lets
  // only sockets of the same user join the group.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), options_.port);
  auto open = [&](tcp::acceptor& listener) {
    listener.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) listener.set_option(asio::ip::v6_only(false), ec);
  };
  auto listen = [&](tcp::acceptor& listener) {
    if (!listener.is_open()) open(listener);
    if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  };
  tcp::acceptor& first = *acceptors_.front();
  open(first);
  if (ec) {
    // No IPv6 here: listen on every IPv4 interface instead.
    ec.clear();
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), options_.port);
    if (first.is_open()) first.close(ec);
    open(first);
  }
  // A port held by another program, or by another server of ours started
  // on it by mistake, stops this listener with the bind error, as it did
  // before the port's sockets shared it: a socket without SO_REUSEPORT
  // cannot bind beside any other.
  if (!ec) {
    tcp::acceptor probe(first.get_executor());
    open(probe);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && options_.port != 0) probe.bind(endpoint, ec);
  }
  if (!ec) listen(first);
  // A port of 0 (chosen by the system) is the first socket's for the others.
  if (!ec) endpoint.port(first.local_endpoint(ec).port());
  for (std::size_t i = 1; i < acceptors_.size() && !ec; ++i) listen(*acceptors_[i]);
  if (ec) {
    for (auto& acceptor : acceptors_) {
      beast::error_code ignored;
      if (acceptor->is_open()) acceptor->close(ignored);
    }
    finish("listen tcp :" + std::to_string(options_.port) + ": " + ec.message());
    return;
  }
  acceptorsRunning_ = acceptors_.size();
  for (auto& acceptor : acceptors_) accept(*acceptor);
}

void HttpServer::accept(tcp::acceptor& acceptor) {
  // The connection stays on the accepting loop. One thread runs each loop,
  // so the steps of a connection never run at the same time: no strand.
  // The peer's address comes with the accept, not from a call of its own.
  auto peer = std::make_shared<tcp::endpoint>();
  acceptor.async_accept(*peer, [self = shared_from_this(), &acceptor, peer](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (self->stopping_ || !acceptor.is_open()) return self->acceptorDone("");
      // A passing failure, such as too many open files: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([self, timer, &acceptor](beast::error_code) { self->accept(acceptor); });
      return;
    }
    self->serve(std::move(socket), *peer);
    self->accept(acceptor);
  });
}

// Runs on the connection's loop, where every step of its session runs.
void HttpServer::serve(tcp::socket socket, const tcp::endpoint& peer) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string remote = address.to_string();
  // A refused connection is dropped here: its socket closes with it.
  if (options_.tls) {
    auto session = std::make_shared<TlsSession>(shared_from_this(), std::move(socket), *options_.tls, remote);
    if (add(session)) session->run();
  } else {
    auto session = std::make_shared<PlainSession>(shared_from_this(), std::move(socket), remote);
    if (add(session)) session->run();
  }
}

void HttpServer::acceptorDone(const std::string& error) {
  if (acceptorsRunning_.fetch_sub(1) == 1) finish(error);
}

void HttpServer::finish(const std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
  }
  if (!error.empty()) logf("%s %s\n", options_.name.c_str(), error.c_str());
  else if (stopping_) logf("%s shutdown OK.", options_.name.c_str());
  else logf("%s return nil.", options_.name.c_str());  // log text kept as it is
  runningTasks().leave();
  changed_.notify_all();
}

bool HttpServer::add(const std::shared_ptr<Connection>& connection) {
  if (options_.budget && !options_.budget->admit(connection)) return false;
  {
    std::lock_guard lock(mutex_);
    connections_[connection.get()] = connection;
  }
  // Accepted just before the listener closed: shutdown's pass over the
  // connections may have missed it.
  if (stopping_) connection->closeIfIdle();
  return true;
}

void HttpServer::remove(Connection* connection) {
  if (options_.budget) options_.budget->leave(connection);
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  if (stopping_) changed_.notify_all();
}

std::size_t HttpServer::openConnections() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void HttpServer::setWaiting(Connection* connection, bool waiting) {
  if (options_.budget) options_.budget->setWaiting(connection, waiting);
  // During shutdown a connection closes as soon as it idles.
  if (waiting && stopping_) connection->closeIfIdle();
}

std::string HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  stopping_ = true;
  // Each acceptor is closed on its own loop, where its accept waits.
  std::vector<std::future<void>> closed;
  for (auto& acceptor : acceptors_) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(acceptor->get_executor(), [&acceptor = *acceptor, done] {
      beast::error_code ignored;
      if (acceptor.is_open()) acceptor.close(ignored);
      done->set_value();
    });
  }
  for (auto& each : closed) each.wait();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [raw, weak] : connections_)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  // A busy one closes once it idles (setWaiting); each one that leaves wakes the wait.
  for (auto& connection : open) connection->closeIfIdle();
  open.clear();
  std::unique_lock lock(mutex_);
  bool done = changed_.wait_until(lock, deadline, [this] {
    if (!finished_) return false;
    for (auto& [raw, weak] : connections_)
      if (!weak.expired()) return false;
    return true;
  });
  return done ? std::string() : "context deadline exceeded";  // log text kept as it is
}

}  // namespace ostrivo
