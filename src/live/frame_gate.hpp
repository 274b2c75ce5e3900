// The layer under a client's websocket::stream. Pushed messages are framed
// once by the hub and written as they are, below the WebSocket layer; the
// layer itself still writes now and then (the pong to a peer's ping, its
// answer to a close, our keep-alive ping). Both kinds of write pass through
// here, and the gate keeps them whole: a frame is never cut by another one.
#pragma once
#include "prelude.hpp"

#include "net/tls_stream.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ostrivo {

template <class Next>
class FrameGate {
 public:
  using executor_type = typename Next::executor_type;

  explicit FrameGate(Next&& next) : next_(std::move(next)), held_(next_.get_executor()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // True while a write of either kind is under way or waiting: a new frame
  // must not start now.
  bool busy() const { return framesWriting_ || layerWriting_ || layerWaiting_; }
  // Called once a write of the WebSocket layer is complete, so that frames
  // held back by it can go.
  void onLayerDone(std::function<void()> callback) { layerDone_ = std::move(callback); }
  // The next write of the WebSocket layer, the handshake's HTTP answer,
  // goes out without its Server field.
  void dropServerFieldOfNextAnswer() { dropServerField_ = true; }

  // Writes what a plain TCP connection takes at once, without waiting (all
  // of it, unless the peer reads slowly); with TLS nothing. The caller
  // writes the rest with writeFrames. Only when !busy().
  template <class Buffers>
  std::size_t writeNow(const Buffers& buffers, beast::error_code& ec) {
    if constexpr (requires(Next & n) { n.socket(); }) {
      auto& socket = next_.socket();
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (ec) return 0;
      beast::buffers_suffix<Buffers> rest(buffers);
      std::size_t written = 0;
      while (beast::buffer_bytes(rest) > 0) {
        std::size_t n = socket.write_some(rest, ec);
        if (ec) break;
        written += n;
        rest.consume(n);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      return written;
    } else {
      return 0;
    }
  }

  // Writes prebuilt frames whole (only when !busy()); the layer's writes
  // wait until they are out.
  template <class Buffers, class Handler>
  void writeFrames(const Buffers& buffers, Handler&& handler) {
    framesWriting_ = true;
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    asio::async_write(next_, buffers,
                      asio::bind_executor(executor, [this, handler = std::forward<Handler>(handler)](
                                                        beast::error_code ec, std::size_t n) mutable {
                        framesWriting_ = false;
                        if (layerWaiting_) held_.cancel();
                        handler(ec, n);
                      }));
  }

  // ---- the stream the WebSocket layer sees ----
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) { layerWrite(buffers, std::move(handler)); }, token, buffers);
  }

 private:
  template <class Buffers, class Handler>
  void layerWrite(const Buffers& buffers, Handler handler) {
    // Taken before the handler moves into a lambda below.
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    if (framesWriting_) {
      // Held until the frames are out; their end cancels the wait.
      layerWaiting_ = true;
      held_.expires_at(std::chrono::steady_clock::time_point::max());
      held_.async_wait(
          asio::bind_executor(executor, [this, buffers, handler = std::move(handler)](beast::error_code) mutable {
            layerWaiting_ = false;
            layerWrite(buffers, std::move(handler));
          }));
      return;
    }
    if (std::exchange(dropServerField_, false)) return writeAnswerWithoutServer(buffers, std::move(handler));
    layerWriting_ = true;
    const std::size_t total = asio::buffer_size(buffers);
    next_.async_write_some(buffers, asio::bind_executor(executor, [this, total, handler = std::move(handler)](
                                                                      beast::error_code ec, std::size_t n) mutable {
                             // The layer's writes are whole frames written with
                             // async_write: a short write is followed by the rest.
                             layerWriting_ = !ec && n < total;
                             if (!layerWriting_ && layerDone_) layerDone_();
                             handler(ec, n);
                           }));
  }

  // The handshake's answer is a head of a few hundred bytes written once:
  // copied, its Server line taken out, and written whole; the layer is told
  // of all the bytes it gave.
  template <class Buffers, class Handler>
  void writeAnswerWithoutServer(const Buffers& buffers, Handler handler) {
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    auto head = std::make_shared<std::string>(beast::buffers_to_string(buffers));
    const std::size_t total = head->size();
    std::size_t end = head->find("\r\n\r\n");
    for (std::size_t at = head->find("\r\n"); at != std::string::npos && at < end; at = head->find("\r\n", at + 2)) {
      if (!beast::iequals(std::string_view(*head).substr(at + 2, 7), "Server:")) continue;
      head->erase(at, head->find("\r\n", at + 2) - at);
      break;
    }
    layerWriting_ = true;
    asio::async_write(next_, asio::buffer(*head),
                      asio::bind_executor(executor, [this, head, total, handler = std::move(handler)](
                                                        beast::error_code ec, std::size_t) mutable {
                        layerWriting_ = false;
                        if (layerDone_) layerDone_();
                        handler(ec, ec ? 0 : total);
                      }));
  }

  Next next_;
  asio::steady_timer held_;
  std::function<void()> layerDone_;
  bool framesWriting_ = false;
  bool layerWriting_ = false;
  bool layerWaiting_ = false;
  bool dropServerField_ = false;
};

// Closing the connection is the next layer's business.
template <class Next>
void teardown(beast::role_type role, FrameGate<Next>& gate, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameGate<Next>& gate, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ostrivo
