#include "live/hub_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "base/task_count.hpp"
#include "live/frame_gate.hpp"

namespace ostrivo {

namespace websocket = beast::websocket;

std::string closeErrorText(int code, std::string_view reason) {
  const char* name = nullptr;
  switch (code) {
    case 1000: name = "normal"; break;
    case 1001: name = "going away"; break;
    case 1002: name = "protocol error"; break;
    case 1003: name = "unsupported data"; break;
    case 1005: name = "no status"; break;
    case 1006: name = "abnormal closure"; break;
    case 1007: name = "invalid payload data"; break;
    case 1008: name = "policy violation"; break;
    case 1009: name = "message too big"; break;
    case 1010: name = "mandatory extension missing"; break;
    case 1011: name = "internal server error"; break;
    case 1012: name = "service restart"; break;
    case 1013: name = "try again later"; break;
    case 1015: name = "TLS handshake error"; break;
  }
  std::string text = "websocket: close " + std::to_string(code);
  if (name) text += std::string(" (") + name + ")";
  if (!reason.empty()) text += ": " + std::string(reason);
  return text;
}

namespace {

// A server's close frame (unmasked) with status 1000.
constexpr std::array<unsigned char, 4> kNormalCloseFrame{0x88, 0x02, 0x03, 0xE8};

// A client counts in the connection budget as a WebSocket client of its
// address; the budget may evict it like an idle connection.
template <class Stream>
class ClientOn : public Client, public Connection, public std::enable_shared_from_this<ClientOn<Stream>> {
 public:
  ClientOn(std::shared_ptr<Hub> hub, Stream&& stream, PingTimings timings)
      : hub_(std::move(hub)),
        timings_(timings),
        ws_(std::move(stream)),
        keepAlive_(ws_.get_executor()),
        writeDeadline_(ws_.get_executor()) {
    // target() points into the executor it is asked of: that one must outlive the copy.
    auto executor = ws_.get_executor();
    if (auto* loop = executor.template target<LoopExecutor>()) loop_ = *loop;
    // A pong or close of the WebSocket layer may have held frames back.
    ws_.next_layer().onLayerDone([this] { writePump(); });
  }

  // Accepts the upgrade, registers with the hub (which greets the newcomer
  // with the chain status and the others again) and starts both tasks.
  void accept(UpgradeRequest&& req, BudgetPlace&& place) {
    place_ = std::move(place);
    // The session checked the client's limit before the hand-over; an
    // eviction may have taken the place meanwhile.
    if (!place_.takeBy(this->shared_from_this(), Holding::WebSocket)) return closeConnection();
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout noTimeouts{};
    noTimeouts.handshake_timeout = websocket::stream_base::none();
    noTimeouts.idle_timeout = websocket::stream_base::none();
    noTimeouts.keep_alive_pings = false;
    ws_.set_option(noTimeouts);  // our own deadlines below
    ws_.read_message_max(ClientLimits::kMaxMessage);
    ws_.auto_fragment(false);
    // The handshake's answer names no software, as no other answer does.
    // Beast puts its own name in when the answer has no Server field, so the
    // field is taken out as the answer is written.
    ws_.next_layer().dropServerFieldOfNextAnswer();
    auto request = std::make_shared<UpgradeRequest>(std::move(req));
    ws_.async_accept(*request, [self = this->shared_from_this(), request](beast::error_code ec) {
      if (ec) {
        logLine(ec.message());
        return self->closeConnection();
      }
      if (!self->hub_->registerClient(self)) {
        // The hub has stopped: nobody would serve this client.
        return self->closeConnection();
      }
      self->startWriter();
      self->readPump();
    });
  }

 protected:
  // The hub's stop ends every client; shutdown does not wait on them here.
  void closeIfIdle() override {}
  void evict() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeConnection(); });
  }

  // Called by the hub thread, once per batch at most (see Client::offer).
  void wake() override {
    auto pump = [self = this->shared_from_this()] { self->writePump(); };
    // Posting to the connection's loop as it is spares the type-erased
    // executor's copies and queries on every wake.
    if (loop_) return asio::post(*loop_, std::move(pump));
    asio::post(ws_.get_executor(), std::move(pump));
  }

 private:
  // ---- the reader ----
  void readPump() {
    renewReadDeadline();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) renewReadDeadline();
      if (kind == websocket::frame_type::close) peerClosed_ = true;
    });
    readNext();
    armKeepAlive();
  }

  // Nothing a browser sends is acted on: its messages are read in pieces
  // into a small buffer and dropped. A whole message read into a growing
  // buffer would hold a frame's worth of memory for every idle client.
  void readNext() {
    ws_.async_read_some(asio::buffer(discarded_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (!ec) return readNext();
    // A peer that drops the connection right after its close frame makes our
    // answering close fail: the read then ends with that failure, not with
    // `closed`, yet the peer did close.
    if ((ec == websocket::error::closed || peerClosed_) && !closing_) {
      // A close frame without a status code counts as 1005 (no status).
      int code = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
      if (code != 1001 && code != 1006)
        logf(kErrorLineFormat, closeErrorText(code, ws_.reason().reason.c_str()).c_str());
    }
    keepAlive_.cancel();
    hub_->unregisterClient(this->shared_from_this());
    closeConnection();
  }

  // ---- the keep-alive: one timer serves both time limits of an idle
  // connection, the ping every kPingPeriod and the read deadline that every
  // pong renews ----
  void renewReadDeadline() { readDeadlineAt_ = std::chrono::steady_clock::now() + timings_.readDeadline(); }

  void armKeepAlive() {
    keepAlive_.expires_at(std::min(nextPingAt_, readDeadlineAt_));
    keepAlive_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->onKeepAlive();
    });
  }

  void onKeepAlive() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= readDeadlineAt_) return closeConnection();
    if (now >= nextPingAt_) {
      nextPingAt_ = now + timings_.period;
      if (writerRunning_) {
        pingDue_ = true;
        writePump();
      }
    }
    armKeepAlive();
  }

  // ---- the writer ----
  void startWriter() {
    runningTasks().enter();
    writerRunning_ = true;
    nextPingAt_ = std::chrono::steady_clock::now() + timings_.period;
  }

  // Runs on the connection's loop whenever there may be something to write.
  void writePump() {
    while (writerRunning_ && !writing_ && !ws_.next_layer().busy()) {
      if (pingDue_) {
        pingDue_ = false;
        return startWrite([this](auto done) { ws_.async_ping({}, std::move(done)); });
      }
      bool closed = false;
      takeAll(current_, closed);
      if (current_.empty()) {
        if (!closed) return idle();
        closing_ = true;
        // Our close frame, written below the WebSocket layer: its own close
        // would then wait for the peer's answer, and a silent peer would hold
        // the writer, and with it the shutdown, until the write deadline.
        return startWrite(
            [this](auto done) { ws_.next_layer().writeFrames(asio::buffer(kNormalCloseFrame), std::move(done)); },
            /*isClose=*/true);
      }
      frameWaiting();
      // Most writes go out at once; only what the socket does not take
      // waits, under the write deadline.
      beast::error_code ec;
      const std::size_t written = ws_.next_layer().writeNow(gather_, ec);
      if (ec) {
        current_.clear();
        return endWriter();
      }
      if (written == beast::buffer_bytes(gather_)) {
        current_.clear();  // the storage stays for the next batch
        continue;
      }
      dropWritten(written);
      return startWrite([this](auto done) { ws_.next_layer().writeFrames(gather_, std::move(done)); });
    }
  }

  // Until the next offer. Storage that a burst made big goes back, so an
  // idle client keeps only what a tick needs.
  void idle() {
    static constexpr std::size_t kKeptSlots = 4;
    if (current_.capacity() > kKeptSlots) current_ = {};
    if (gather_.capacity() > 2 * kKeptSlots) gather_ = {};
  }

  // The pieces of the frame for the messages taken: a message alone goes out
  // in the frame the hub built for everybody; several go out as one text
  // message joined by line feeds, a header of this client's own followed by
  // the payloads as they are.
  void frameWaiting() {
    static constexpr char newline = '\n';
    gather_.clear();
    if (current_.size() == 1) {
      const std::string_view frame = current_.front()->bytes();
      gather_.emplace_back(frame.data(), frame.size());
      return;
    }
    std::size_t total = current_.size() - 1;
    for (const Message& m : current_) total += m->payload().size();
    gather_.emplace_back(joinedHeader_.data(), Frame::textHeader(total, joinedHeader_.data()));
    for (const Message& m : current_) {
      if (&m != &current_.front()) gather_.emplace_back(&newline, 1);
      gather_.emplace_back(m->payload().data(), m->payload().size());
    }
  }

  // Leaves in gather_ what follows the first `n` bytes.
  void dropWritten(std::size_t n) {
    auto piece = gather_.begin();
    while (piece != gather_.end() && n >= piece->size()) n -= (piece++)->size();
    gather_.erase(gather_.begin(), piece);
    if (n > 0) gather_.front() += n;
  }

  template <class Start>
  void startWrite(Start start, bool isClose = false) {
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    // Arming a timer for every write costs more than the write itself; one
    // armed timer that looks at the write in progress keeps the same deadline.
    if (!deadlineArmed_) armWriteDeadline(writeStarted_ + ClientLimits::kWriteDeadline);
    start([self = this->shared_from_this(), isClose](beast::error_code ec, std::size_t = 0) {
      self->onWritten(ec, isClose);
    });
  }

  void armWriteDeadline(std::chrono::steady_clock::time_point at) {
    deadlineArmed_ = true;
    writeDeadline_.expires_at(at);
    writeDeadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->deadlineArmed_ = false;
      if (ec || !self->writing_) return;
      auto due = self->writeStarted_ + ClientLimits::kWriteDeadline;
      if (std::chrono::steady_clock::now() >= due) return self->closeConnection();
      self->armWriteDeadline(due);  // a later write is in progress
    });
  }

  void onWritten(beast::error_code ec, bool isClose) {
    writing_ = false;
    current_.clear();  // the storage stays for the next batch
    if (isClose) {
      if (ec) logf("Error during closeing websocket:%s", ec.message().c_str());  // log text kept as it is
      return endWriter();
    }
    if (ec) return endWriter();
    writePump();
  }

  void endWriter() {
    if (!writerRunning_) return;
    writerRunning_ = false;
    writeDeadline_.cancel();
    closeConnection();
    runningTasks().leave();
  }

  void closeConnection() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    keepAlive_.cancel();
    writeDeadline_.cancel();
  }

  // The executor of connections that the listeners accept.
  using LoopExecutor = asio::io_context::executor_type;

  std::shared_ptr<Hub> hub_;
  PingTimings timings_;
  BudgetPlace place_;
  websocket::stream<FrameGate<Stream>> ws_;
  std::optional<LoopExecutor> loop_;
  asio::steady_timer keepAlive_;
  asio::steady_timer writeDeadline_;
  std::chrono::steady_clock::time_point readDeadlineAt_;
  std::chrono::steady_clock::time_point nextPingAt_ = std::chrono::steady_clock::time_point::max();
  std::array<char, 128> discarded_;
  // The messages being written, and the pieces of their joined frame.
  std::vector<Message> current_;
  std::vector<asio::const_buffer> gather_;
  std::array<unsigned char, Frame::kMaxHeader> joinedHeader_{};
  std::chrono::steady_clock::time_point writeStarted_;
  bool deadlineArmed_ = false;
  bool writerRunning_ = false;
  bool writing_ = false;
  bool pingDue_ = false;
  bool peerClosed_ = false;  // a close frame came in
  // We sent the close frame: the peer's answering close is no error of its own.
  bool closing_ = false;
};

// Why a request is no WebSocket upgrade, as a status and an error text.
std::pair<Status, std::string> upgradeProblem(const Request& req) {
  const std::string prefix = "websocket: the client is not using the websocket protocol: ";
  auto hasToken = [&](std::string_view field, std::string_view token) {
    for (auto const& value : http::token_list(req.header(field)))
      if (beast::iequals(value, token)) return true;
    return false;
  };
  if (!hasToken("Connection", "upgrade"))
    return {Status::BadRequest, prefix + "'upgrade' token not found in 'Connection' header"};
  if (!hasToken("Upgrade", "websocket"))
    return {Status::BadRequest, prefix + "'websocket' token not found in 'Upgrade' header"};
  if (req.method() != Method::Get) return {Status::MethodNotAllowed, prefix + "request method is not GET"};
  return {Status::Ok, ""};
}

}  // namespace

void serveWebSocket(const std::shared_ptr<Hub>& hub, Context& ctx, PingTimings timings) {
  auto [status, problem] = upgradeProblem(ctx.req);
  if (!problem.empty()) {
    logLine(problem);
    ctx.send(status, "text/plain; charset=utf-8", std::string(reasonPhrase(static_cast<unsigned>(status))) + "\n");
    return;
  }
  ctx.upgrade.plain = [hub, timings](PlainStream&& stream, UpgradeRequest&& req, BudgetPlace&& place) {
    std::make_shared<ClientOn<PlainStream>>(hub, std::move(stream), timings)->accept(std::move(req), std::move(place));
  };
  ctx.upgrade.tls = [hub, timings](TlsStream&& stream, UpgradeRequest&& req, BudgetPlace&& place) {
    std::make_shared<ClientOn<TlsStream>>(hub, std::move(stream), timings)->accept(std::move(req), std::move(place));
  };
}

}  // namespace ostrivo
