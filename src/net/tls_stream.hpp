// The server's end of a TLS connection, over a TCP stream whose time limits
// it keeps. The records are read and written here instead of by Asio's ssl
// stream, which makes one record per write, copies it through a pair of
// memory BIOs and sends it alone: here a write's records go out in one send,
// the ciphertext is copied once on each side, and the connection's buffers
// can be given back while it idles.
#pragma once
#include "prelude.hpp"

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace ostrivo {

// The TLS state of one connection and the ciphertext on either side of it.
// It never touches the socket: the stream's operations below read what it
// asks for and send what it made.
class TlsEngine {
 public:
  enum class Outcome { Done, NeedInput, Failed };
  struct Result {
    Outcome outcome = Outcome::Done;
    std::size_t bytes = 0;
    beast::error_code error;
  };
  // The most plaintext taken by one write: its records go out in one send.
  static constexpr std::size_t kMostPerWrite = 256 * 1024;

  explicit TlsEngine(SSL_CTX* context);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL* ssl() const { return ssl_; }

  // Each goes as far as the ciphertext at hand allows.
  Result handshake();
  Result read(asio::mutable_buffer into);
  Result write(const asio::const_buffer* pieces, std::size_t count);
  Result shutdown();

  // Ciphertext from the peer: where the next socket read goes, and how much it brought.
  asio::mutable_buffer inboundSpace();
  void received(std::size_t n);
  // Bytes taken off the socket and not handed out yet: a wait for
  // readability on the socket would not see them.
  bool hasBufferedInput() const;

  // Ciphertext for the peer, sent by one operation at a time: what
  // takeOutput gives stays valid until outputSent; what is made meanwhile
  // is sent by the same operation before it ends.
  bool hasOutput() const { return !pending_.empty(); }
  bool sendInFlight() const { return sendInFlight_; }
  asio::const_buffer takeOutput();
  void outputSent() { sendInFlight_ = false; }

  // The end of the socket's bytes: an error unless the peer said goodbye first.
  beast::error_code endOfStream() const;

  // Frees the buffers of a connection that waits for its peer.
  void releaseIdleBuffers();

 private:
  static int bioWrite(BIO* bio, const char* data, int size);
  static int bioRead(BIO* bio, char* data, int size);
  static long bioControl(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* bioMethod();
  Result outcomeOf(int returned, std::size_t bytes = 0);
  Result writeOne(const char* data, std::size_t size);

  static constexpr std::size_t kInboundSize = 17 * 1024;  // a whole record fits
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> inbound_;
  std::size_t inboundStart_ = 0, inboundEnd_ = 0;
  std::string pending_, sending_;
  std::string joined_;  // small pieces of one write made into one record
  bool sendInFlight_ = false;
  std::optional<Result> heldFailure_;  // found after the bytes a read gave
};

// A completion condition for asio::async_write: all of the buffers, each
// write_some offered everything that is left. asio's own transfer_all offers
// 64 KiB at a time, and each write_some of the TLS stream is a send of its
// own that ends with a short record.
inline std::size_t transferAllUncut(const beast::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

class TlsStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  TlsStream(tcp::socket socket, SSL_CTX* context)
      : next_(std::move(socket)), engine_(std::make_unique<TlsEngine>(context)) {}
  TlsStream(TlsStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  SSL* native_handle() const { return engine_->ssl(); }
  bool hasBufferedInput() const { return engine_->hasBufferedInput(); }
  void releaseIdleBuffers() { engine_->releaseIdleBuffers(); }

  // The server's side of the handshake.
  template <class Token>
  auto async_handshake(Token&& token);
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token);
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token);
  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token);

 private:
  template <class Step, class Handler>
  class Op;
  struct HandshakeStep;
  struct ReadStep;
  struct WriteStep;
  struct ShutdownStep;

  beast::tcp_stream next_;
  std::unique_ptr<TlsEngine> engine_;  // on the heap: its BIO points at it, and the stream moves
};

// --- The operations: one loop around the engine, the socket's reads and sends ---

struct TlsStream::HandshakeStep {
  static constexpr bool kSends = true, kGivesBytes = false;
  TlsEngine::Result operator()(TlsEngine& engine) const { return engine.handshake(); }
};

// Output made while reading (an alert, a key update) waits for the next
// write: a read runs beside the writes and never sends.
struct TlsStream::ReadStep {
  static constexpr bool kSends = false, kGivesBytes = true;
  asio::mutable_buffer into;
  TlsEngine::Result operator()(TlsEngine& engine) const { return engine.read(into); }
};

struct TlsStream::WriteStep {
  static constexpr bool kSends = true, kGivesBytes = true;
  static constexpr std::size_t kMostPieces = 16;
  std::array<asio::const_buffer, kMostPieces> pieces;
  std::size_t count = 0;
  TlsEngine::Result operator()(TlsEngine& engine) const { return engine.write(pieces.data(), count); }
};

struct TlsStream::ShutdownStep {
  static constexpr bool kSends = true, kGivesBytes = false;
  TlsEngine::Result operator()(TlsEngine& engine) const { return engine.shutdown(); }
};

template <class Step, class Handler>
class TlsStream::Op : public beast::async_base<Handler, executor_type> {
 public:
  Op(Handler&& handler, TlsStream& stream, Step step)
      : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
        next_(stream.next_),
        engine_(*stream.engine_),
        step_(std::move(step)) {
    advance(false);
  }

  // A read from the socket or a send to it is done.
  void operator()(beast::error_code ec, std::size_t n) {
    if (reading_) {
      reading_ = false;
      if (ec == asio::error::eof) ec = engine_.endOfStream();
      if (ec) return finishWith(ec, true);
      engine_.received(n);
      return advance(true);
    }
    engine_.outputSent();
    // An error of the step itself tells more than the send that followed it.
    if (ec && result_.outcome != TlsEngine::Outcome::Failed) return finishWith(ec, true);
    if (!ec && engine_.hasOutput()) return send();
    finish(true);
  }

 private:
  void advance(bool continuation) {
    result_ = step_(engine_);
    // While another operation sends, it sends this output too before it ends.
    if (Step::kSends && engine_.hasOutput() && !engine_.sendInFlight()) return send();
    finish(continuation);
  }

  void send() { asio::async_write(next_, engine_.takeOutput(), transferAllUncut, std::move(*this)); }

  void finish(bool continuation) {
    switch (result_.outcome) {
      case TlsEngine::Outcome::Done: return finishWith({}, continuation);
      case TlsEngine::Outcome::Failed: return finishWith(result_.error, continuation);
      case TlsEngine::Outcome::NeedInput:
        reading_ = true;
        return next_.async_read_some(engine_.inboundSpace(), std::move(*this));
    }
  }

  void finishWith(beast::error_code ec, bool continuation) {
    if constexpr (Step::kGivesBytes) this->complete(continuation, ec, ec ? std::size_t(0) : result_.bytes);
    else this->complete(continuation, ec);
  }

  beast::tcp_stream& next_;
  TlsEngine& engine_;
  Step step_;
  TlsEngine::Result result_;
  bool reading_ = false;
};

template <class Token>
auto TlsStream::async_handshake(Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code)>(
      [this](auto handler) { Op<HandshakeStep, decltype(handler)>(std::move(handler), *this, HandshakeStep{}); },
      token);
}

template <class Buffers, class Token>
auto TlsStream::async_read_some(const Buffers& buffers, Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
      [this](auto handler, const Buffers& buffers) {
        ReadStep step;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          if (asio::mutable_buffer piece(*it); piece.size() > 0) {
            step.into = piece;
            break;
          }
        }
        Op<ReadStep, decltype(handler)>(std::move(handler), *this, step);
      },
      token, buffers);
}

template <class Buffers, class Token>
auto TlsStream::async_write_some(const Buffers& buffers, Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
      [this](auto handler, const Buffers& buffers) {
        WriteStep step;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && step.count < WriteStep::kMostPieces; ++it) {
          if (asio::const_buffer piece(*it); piece.size() > 0) step.pieces[step.count++] = piece;
        }
        Op<WriteStep, decltype(handler)>(std::move(handler), *this, step);
      },
      token, buffers);
}

template <class Token>
auto TlsStream::async_shutdown(Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code)>(
      [this](auto handler) { Op<ShutdownStep, decltype(handler)>(std::move(handler), *this, ShutdownStep{}); }, token);
}

// A WebSocket on the stream ends with the TLS goodbye.
template <class Handler>
void async_teardown(beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace ostrivo
