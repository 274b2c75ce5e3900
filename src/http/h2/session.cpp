#include "http/h2/session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "net/transfer_meter.hpp"
#include "platform/files.hpp"

namespace ostrivo {

// --- The connection: the TLS stream, its reads and writes, the time limits ---

namespace {

class Http2Session : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<Listener> listener, const Router& router, Http2Limits limits, TlsStream&& stream,
               std::string remote)
      : listener_(std::move(listener)),
        router_(router),
        limits_(limits),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        tick_(executor()) {
    limits_.client = {listener_->budget().get(), clientKeyOf(remote_)};
  }
  const std::string& remote() const { return remote_; }
  ~Http2Session() override { listener_->remove(this); }

  void run() {
    std::weak_ptr<Http2Session> weak = weak_from_this();
    Http2Codec::Hooks hooks;
    hooks.wake = [weak] {
      if (auto self = weak.lock()) self->flush();
    };
    hooks.waitingChanged = [weak, listener = listener_.get()](bool waiting) {
      if (auto self = weak.lock()) listener->setWaiting(self.get(), waiting);
    };
    codec_ = std::make_shared<Http2Codec>(router_, limits_, remote_, executor(), std::move(hooks));
    codec_->start();
    // The handshake's deadline is over; this connection's own time limits
    // are looked at by tick().
    beast::get_lowest_layer(stream_).expires_never();
    flush();
    read();
    tick();
  }

  void closeIfIdle() override {
    asio::post(executor(), [self = shared_from_this()] {
      if (!self->codec_) return;
      // GOAWAY: the streams in flight finish, then the connection closes.
      self->codec_->goAway();
      self->flush();
    });
  }

  void evict() override {
    asio::post(executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

 private:
  asio::any_io_executor executor() { return stream_.get_executor(); }
  const ConnectionTimeouts& timeouts() const { return listener_->timeouts(); }

  void read() {
    reading_ = true;
    stream_.async_read_some(asio::buffer(inputBuffer(), kInputSize), [self = shared_from_this()](beast::error_code ec,
                                                                                               std::size_t n) {
      self->reading_ = false;
      if (self->shuttingDown_) return;  // the shutdown has the socket now
      bool quieted = std::exchange(self->quieting_, false);
      if (ec == asio::error::operation_aborted && quieted) return self->idleUntilReadable();
      if (ec) return self->closeSocket();
      // As HTTP/1.1 does: the reads the loop was told of together with
      // this one are made first, so that the first of them to look at the
      // content's changes serves the others (see ContentArrivalScope).
      asio::post(self->executor(), [self, n, arrival = contentArrivalStamp()] {
        if (self->shuttingDown_) return;
        if (!self->codec_->receive(self->input_.get(), n, arrival)) self->stopReading_ = true;
        self->flush();
        if (!self->stopReading_ && !self->closed_) self->read();
      });
    });
  }

  // Browsers keep a connection to each site open long after its page has
  // loaded. Once no stream has been open for a tick, the pending read is
  // cancelled and the connection waits for its next bytes without a read
  // buffer, and gives back the TLS layer's and the codec's buffers, as an
  // idle HTTP/1.1 connection does.
  void quietIfIdle(Http2Codec::Clock::time_point now) {
    if (!reading_ || quieting_ || writing_ || codec_->openStreams() > 0) return;
    if (now - codec_->lastActivity() < tickPeriod()) return;
    quieting_ = true;
    beast::get_lowest_layer(stream_).cancel();
  }

  void idleUntilReadable() {
    // The cancelled read may have left part of a record: it is read on.
    if (stream_.hasBufferedInput()) return read();
    input_.reset();
    stream_.releaseIdleBuffers();
    // A write begun since the read was cancelled (a GOAWAY, a worker's
    // answer) sends from the codec's batch.
    if (!writing_) codec_->releaseIdleBuffers();
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (self->shuttingDown_ || self->closed_) return;
          if (ec) return self->closeSocket();
          self->read();
        });
  }

  char* inputBuffer() {
    if (!input_) input_.reset(new char[kInputSize]);
    return input_.get();
  }

  // Sends what the codec has; once it has nothing more to do, the
  // connection ends.
  void flush() {
    if (writing_ || closed_ || shuttingDown_) return;
    // Written from the codec's own batch, which stays as it is until the
    // next output(): only once this write is done.
    std::string_view batch = codec_->output();
    if (batch.empty()) {
      if (!codec_->alive()) shutdownTls();
      return;
    }
    writing_ = true;
    writeStarted_ = Http2Codec::Clock::now();
    // One write of the TLS stream takes the whole batch.
    asio::async_write(stream_, asio::buffer(batch), transferAllUncut,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->closeSocket();
                        self->flush();
                      });
  }

  // The time limits are looked at a few times per shortest limit.
  std::chrono::milliseconds tickPeriod() const {
    const ConnectionTimeouts& t = timeouts();
    auto period = std::min({t.idle, t.header, t.body, t.send}) / 4;
    return std::clamp<std::chrono::milliseconds>(period, std::chrono::milliseconds(20), std::chrono::seconds(1));
  }

  void tick() {
    tick_.expires_after(tickPeriod());
    tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->checkTimeLimits();
      self->tick();
    });
  }

  void checkTimeLimits() {
    const ConnectionTimeouts& t = timeouts();
    auto now = Http2Codec::Clock::now();
    Http2Codec& codec = *codec_;
    // A peer that reads nothing, or never opens its window, is cut off: a
    // GOAWAY would not reach it either.
    if (writing_ && now - writeStarted_ > t.send) return closeSocket();
    if (codec.sendingAnswers() && now - codec.lastSendProgress() > t.send) return closeSocket();
    auto headSince = codec.headOpenSince();
    bool slowHead = headSince && now - *headSince > t.header;
    bool slowBody = codec.receivingBody() && now - codec.lastBodyProgress() > t.body;
    // A trickle that renews the time limits is held to the minimum rate:
    // bodies and answers of all the connection's streams together.
    if (!bodyMeter_.keepsPace(codec.receivingBody(), codec.bodyBytesReceived(), now)) codec.answerSlowBodies();
    if (!answerMeter_.keepsPace(codec.sendingAnswers(), codec.answerBytesSent(), now)) return closeSocket();
    if (slowHead || slowBody) codec.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    else if (codec.openStreams() == 0 && now - codec.lastActivity() > t.idle) codec.goAway();
    codec.endEventStreamsIdleSince(now - t.idle);
    flush();
    quietIfIdle(now);
  }

  void shutdownTls() {
    if (closed_ || shuttingDown_) return;
    shuttingDown_ = true;
    tick_.cancel();
    auto& socket = beast::get_lowest_layer(stream_);
    // The read that waits for the peer's frames gives way to the shutdown's.
    socket.cancel();
    // The peer's close_notify is waited for no longer than a send.
    socket.expires_after(timeouts().send);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->lingerThenClose(); });
  }

  // Closing with the peer's bytes still unread sends a TCP reset, and a
  // reset makes the peer drop what it has not read yet: the GOAWAY that
  // ends a flood, which the peer is still sending when it comes. So the
  // sending side is closed first, and what the peer still sends is read
  // and dropped until it closes too, for a short while at most.
  void lingerThenClose() {
    auto& socket = beast::get_lowest_layer(stream_);
    beast::error_code ignored;
    socket.socket().shutdown(tcp::socket::shutdown_send, ignored);
    socket.expires_after(std::min<std::chrono::milliseconds>(timeouts().send, kLinger));
    drainUntilPeerCloses();
  }

  void drainUntilPeerCloses() {
    beast::get_lowest_layer(stream_).async_read_some(asio::buffer(inputBuffer(), kInputSize),
                                                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                                       if (ec) return self->closeSocket();
                                                       self->drainUntilPeerCloses();
                                                     });
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    tick_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  static constexpr std::chrono::milliseconds kLinger{2000};
  std::shared_ptr<Listener> listener_;
  // Each runs while its direction has work, fed with the codec's counts.
  RunningTransferMeter bodyMeter_{listener_->minimumRate()}, answerMeter_{listener_->minimumRate()};
  const Router& router_;
  Http2Limits limits_;
  TlsStream stream_;
  std::string remote_;
  asio::steady_timer tick_;
  std::shared_ptr<Http2Codec> codec_;
  static constexpr std::size_t kInputSize = 16 * 1024;
  std::unique_ptr<char[]> input_;  // none while the connection idles
  Http2Codec::Clock::time_point writeStarted_;
  bool writing_ = false, stopReading_ = false, shuttingDown_ = false, closed_ = false;
  bool reading_ = false, quieting_ = false;  // a read is pending; it was cancelled to idle
};

}  // namespace

void serveHttp2(std::shared_ptr<Listener> listener, const Router& router, Http2Limits limits, TlsStream&& stream,
                std::string remote) {
  auto session = std::make_shared<Http2Session>(listener, router, limits, std::move(stream), std::move(remote));
  if (listener->add(session, session->remote())) session->run();
}

}  // namespace ostrivo
