#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ostrivo {

namespace {

// The most plaintext of one record: small pieces of a write joined up to it
// go out as one record instead of one each.
constexpr std::size_t kRecordPlaintext = 16 * 1024;

}  // namespace

// The BIO under the connection's SSL: what OpenSSL writes is kept for the
// next send, what it reads comes from the bytes the last socket read brought.
BIO_METHOD* TlsEngine::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
    if (!m) throw std::bad_alloc();
    BIO_meth_set_write(m, &TlsEngine::bioWrite);
    BIO_meth_set_read(m, &TlsEngine::bioRead);
    BIO_meth_set_ctrl(m, &TlsEngine::bioControl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

TlsEngine::TlsEngine(SSL_CTX* context) : ssl_(SSL_new(context)) {
  if (!ssl_) throw std::bad_alloc();
  // An idle connection holds no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  BIO* bio = BIO_new(bioMethod());
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // the one reference goes to the SSL
  SSL_set_accept_state(ssl_);
}

TlsEngine::~TlsEngine() { SSL_free(ssl_); }

int TlsEngine::bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  engine->pending_.append(data, static_cast<std::size_t>(size));
  return size;
}

int TlsEngine::bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  std::size_t available = engine->inboundEnd_ - engine->inboundStart_;
  if (available == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::size_t n = std::min(available, static_cast<std::size_t>(size));
  std::memcpy(data, engine->inbound_.get() + engine->inboundStart_, n);
  engine->inboundStart_ += n;
  if (engine->inboundStart_ == engine->inboundEnd_) engine->inboundStart_ = engine->inboundEnd_ = 0;
  return static_cast<int>(n);
}

long TlsEngine::bioControl(BIO* bio, int command, long, void*) {
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(engine->inboundEnd_ - engine->inboundStart_);
    case BIO_CTRL_WPENDING: return 0;  // nothing is held back from OpenSSL's writes
    default: return 0;
  }
}

TlsEngine::Result TlsEngine::outcomeOf(int returned, std::size_t bytes) {
  if (returned > 0) return {Outcome::Done, bytes, {}};
  switch (SSL_get_error(ssl_, returned)) {
    case SSL_ERROR_WANT_READ: return {Outcome::NeedInput, 0, {}};
    case SSL_ERROR_ZERO_RETURN: return {Outcome::Failed, 0, asio::error::eof};
    case SSL_ERROR_SSL:
      return {Outcome::Failed, 0, {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()}};
    case SSL_ERROR_SYSCALL: {
      auto code = static_cast<int>(ERR_get_error());
      if (code == 0) return {Outcome::Failed, 0, asio::ssl::error::unspecified_system_error};
      return {Outcome::Failed, 0, {code, asio::error::get_ssl_category()}};
    }
    default: return {Outcome::Failed, 0, asio::ssl::error::unexpected_result};
  }
}

TlsEngine::Result TlsEngine::handshake() {
  ERR_clear_error();
  return outcomeOf(SSL_do_handshake(ssl_));
}

TlsEngine::Result TlsEngine::read(asio::mutable_buffer into) {
  if (into.size() == 0) return {Outcome::Done, 0, {}};
  if (heldFailure_) return std::exchange(heldFailure_, std::nullopt).value();
  // SSL_read gives one record at a time: the records that came in one
  // segment are taken together, so that one pass of the protocol above
  // answers them all (with one send) instead of one pass each.
  auto* at = static_cast<char*>(into.data());
  std::size_t got = 0;
  while (got < into.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    Result result = outcomeOf(SSL_read_ex(ssl_, at + got, into.size() - got, &n), n);
    if (result.outcome == Outcome::Done) {
      got += n;
      if (!hasBufferedInput()) break;
      continue;
    }
    if (got == 0) return result;
    // What was read goes first; the end or the error comes with the next read.
    if (result.outcome == Outcome::Failed) heldFailure_ = result;
    break;
  }
  return {Outcome::Done, got, {}};
}

TlsEngine::Result TlsEngine::writeOne(const char* data, std::size_t size) {
  ERR_clear_error();
  std::size_t n = 0;
  // Without partial writes, and with a BIO that takes everything, OpenSSL
  // writes all of it or fails.
  int ok = SSL_write_ex(ssl_, data, size, &n);
  Result result = outcomeOf(ok, n);
  // A write that waits for the peer's bytes would read beside the reads.
  if (result.outcome == Outcome::NeedInput) return {Outcome::Failed, 0, asio::ssl::error::unexpected_result};
  return result;
}

TlsEngine::Result TlsEngine::write(const asio::const_buffer* pieces, std::size_t count) {
  std::size_t taken = 0;
  joined_.clear();
  auto writeJoined = [this] {
    Result result{Outcome::Done, 0, {}};
    if (!joined_.empty()) result = writeOne(joined_.data(), joined_.size());
    joined_.clear();
    return result;
  };
  for (std::size_t i = 0; i < count && taken < kMostPerWrite; ++i) {
    const char* data = static_cast<const char*>(pieces[i].data());
    std::size_t size = std::min(pieces[i].size(), kMostPerWrite - taken);
    // A head and a small body make one record.
    if (count > 1 && joined_.size() + size <= kRecordPlaintext) {
      joined_.append(data, size);
      taken += size;
      continue;
    }
    if (Result r = writeJoined(); r.outcome != Outcome::Done) return r;
    if (Result r = writeOne(data, size); r.outcome != Outcome::Done) return r;
    taken += size;
  }
  if (Result r = writeJoined(); r.outcome != Outcome::Done) return r;
  return {Outcome::Done, taken, {}};
}

TlsEngine::Result TlsEngine::shutdown() {
  ERR_clear_error();
  int returned = SSL_shutdown(ssl_);
  if (returned == 0) {
    // Ours is sent; now the peer's.
    ERR_clear_error();
    returned = SSL_shutdown(ssl_);
  }
  return outcomeOf(returned);
}

asio::mutable_buffer TlsEngine::inboundSpace() {
  if (!inbound_) inbound_.reset(new char[kInboundSize]);
  // OpenSSL asks for more only once it has taken all there was; whatever
  // is left is moved to the front all the same.
  if (inboundStart_ > 0) {
    std::memmove(inbound_.get(), inbound_.get() + inboundStart_, inboundEnd_ - inboundStart_);
    inboundEnd_ -= inboundStart_;
    inboundStart_ = 0;
  }
  return {inbound_.get() + inboundEnd_, kInboundSize - inboundEnd_};
}

void TlsEngine::received(std::size_t n) { inboundEnd_ += n; }

bool TlsEngine::hasBufferedInput() const {
  // A held end (the peer's close_notify after its last request) counts: the
  // peer may wait for ours without closing, and the socket stays quiet.
  return inboundEnd_ > inboundStart_ || heldFailure_ || SSL_has_pending(ssl_) == 1;
}

asio::const_buffer TlsEngine::takeOutput() {
  sending_.clear();
  sending_.swap(pending_);
  sendInFlight_ = true;
  return asio::buffer(sending_);
}

beast::error_code TlsEngine::endOfStream() const {
  if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

void TlsEngine::releaseIdleBuffers() {
  if (inboundStart_ == inboundEnd_) inbound_.reset();
  if (!sendInFlight_) std::string().swap(sending_);
  if (pending_.empty()) std::string().swap(pending_);
  std::string().swap(joined_);
}

}  // namespace ostrivo
