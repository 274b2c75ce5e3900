// The HTTP/3 client connection on ngtcp2 0.12 (QUIC, with its GnuTLS
// crypto helper) and nghttp3 0.8 (HTTP/3 and QPACK). Everything that names
// those libraries is in this file.
#include "h3_connection.hpp"

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <unordered_map>

namespace h3client {

// Runs an HTTP/3 client connection over a non-blocking UDP socket, driven by the owner's loop.
// Connection::open() sets it up; read() feeds datagrams to ngtcp2, which passes stream bytes to
// nghttp3, and flush() carries nghttp3's frames back through ngtcp2 to the socket. The library
// callbacks record what arrived in Stream records, and deliver() later hands it to the owner's
// functions. Submitting, writing a body or running a timer sends nothing by itself: flush() has to
// follow. Times are CLOCK_MONOTONIC nanoseconds, so every `now` passed in must be on that clock.
uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

// Packets are kept at the size every path carries: with path MTU discovery
// off, no datagram is larger than this.
constexpr size_t kPacketSize = 1452;
// Packets written per flush before the pacing clock is updated and the
// owner's loop gets a turn.
constexpr size_t kBurst = 32;
// Datagrams taken per recvmmsg call; a shorter batch tells read() that the socket has been
// emptied.
constexpr size_t kReadBatch = 32;
// A body read from a file goes out in pieces of this size, and no more of
// it than kBodyWindow waits unacknowledged: the peer's flow control is
// what paces the file's reading.
constexpr size_t kFilePiece = 64 * 1024;
// This is 64 full pieces (4194304 / 65536). read_body() tests it before reading, so a file's
// buffered bytes can pass it by less than one piece.
constexpr size_t kBodyWindow = 4 * 1024 * 1024;

// getrandom may return fewer bytes than asked for or be interrupted, so the loop goes on until
// dest is full.
void random_bytes(uint8_t* dest, size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(dest, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom on Linux 3.17+ does not fail otherwise; keep going rather
      // than use zeros.
      for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(now_ns() >> (i % 8));
      return;
    }
    dest += n;
    len -= static_cast<size_t>(n);
  }
}

// A request with its answer. nghttp3 holds its address as stream user data, so the record lives
// behind a unique_ptr and keeps its place while ownership passes from submit() to streams_, then
// to finished_, until deliver() is done with it.
struct Stream {
  // The file is still open here if the stream ended before read_body() reached the file's end.
  ~Stream() {
    if (file_fd >= 0) ::close(file_fd);
  }
  int64_t id = -1;
  // A copy, because it changes while the stream lives: submit() moves the body out, write_body()
  // clears body_open and cancel() clears the callbacks.
  Request request;
  // The body's pieces from the first not yet acknowledged on: nghttp3 keeps
  // pointers into those it was handed until the peer acknowledged them.
  std::deque<std::string> body_pieces;
  // Also the index of the next piece to hand out, which is why removing an acknowledged front
  // piece lowers it by one.
  size_t pieces_handed = 0;     // of body_pieces, how many went to nghttp3
  uint64_t front_acked = 0;     // bytes of body_pieces.front() acknowledged
  uint64_t body_buffered = 0;   // bytes in body_pieces
  int file_fd = -1;             // body_file, open until its end was read
  bool body_waiting = false;    // the reader said "would block"
  Answer answer;
  Connection::OnAnswer on_answer;  // empty once a cancelled request was answered
  // Lets finish_stream() tell a complete answer from one cut short.
  bool ended = false;  // the answer's last byte came
  bool head_in = false;         // the final answer's fields are in
  bool head_reported = false;   // ... and went to on_head
  std::string piece;            // body bytes not yet given to on_data
};

// Neither library does any I/O, so this class moves the bytes between them and the socket. It
// takes no locks. Both libraries and conn_ref_ hold its address, so the object must stay where it
// was created.
class QuicConnection final : public Connection {
 public:
  // Each handle is tested because init() may have stopped halfway. The users go before what they
  // use: nghttp3 and ngtcp2 first, then the TLS session, then its credentials. streams_ is a
  // member and outlives this body, so the pieces nghttp3 points into are still there when it is
  // deleted.
  ~QuicConnection() override {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool init(const ConnectionOptions& options, std::string* error);

  int fd() const override { return fd_; }
  // h3_ is made when the handshake completes, so no request is accepted before that.
  bool ready() const override { return h3_ != nullptr && !closed_; }
  bool closed() const override { return closed_; }
  const std::string& close_reason() const override { return close_reason_; }
  // How many more requests the server's stream limit admits at this moment.
  uint64_t streams_available() const override { return ready() ? ngtcp2_conn_get_streams_bidi_left(conn_) : 0; }
  // A cancelled request still counts until the library closes its stream.
  size_t requests_in_flight() const override { return streams_.size(); }
  std::string negotiated() const override;

  bool submit(const Request& request, OnAnswer on_answer, int64_t* stream_id) override;
  bool write_body(int64_t stream_id, std::string bytes, bool end) override;
  void cancel(int64_t stream_id) override;
  void read(uint64_t now) override;
  // UINT64_MAX stands for "no timer". The value can change with every read() and flush(), so the
  // owner has to ask again after them.
  uint64_t expiry() const override { return closed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }
  void on_timer(uint64_t now) override;
  void flush(uint64_t now) override;
  void close(uint64_t now) override;

 private:
  // ngtcp2's callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t offset,
                                 const uint8_t* data, size_t len, void* user, void* stream_user);
  static int on_acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user,
                                         void* stream_user);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t final_size, uint64_t app_error, void* user,
                             void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t app_error, void* user,
                                    void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t max_data, void* user,
                                       void* stream_user);
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  // ngtcp2 chooses the id's length; the reset token has a fixed one. Both are filled with random
  // bytes.
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // Reads conn_ at the time of the call, so the reference may be registered before the connection
  // exists.
  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn_; }

  // nghttp3's callbacks.
  static int on_h3_recv_header(nghttp3_conn*, int64_t stream_id, int32_t token, nghttp3_rcbuf* name,
                               nghttp3_rcbuf* value, uint8_t flags, void* user, void* stream_user);
  static int on_h3_recv_data(nghttp3_conn*, int64_t stream_id, const uint8_t* data, size_t len, void* user,
                             void* stream_user);
  static int on_h3_deferred_consume(nghttp3_conn*, int64_t stream_id, size_t consumed, void* user, void*);
  // Only notes the end. The answer goes out once the stream closes and finish_stream() has run.
  static int on_h3_end_stream(nghttp3_conn*, int64_t, void*, void* stream_user) {
    static_cast<Stream*>(stream_user)->ended = true;
    return 0;
  }
  static int on_h3_end_headers(nghttp3_conn*, int64_t stream_id, int, void* user, void* stream_user);
  static int on_h3_acked_stream_data(nghttp3_conn*, int64_t stream_id, uint64_t datalen, void* user, void* stream_user);
  static int on_h3_stream_close(nghttp3_conn*, int64_t stream_id, uint64_t app_error, void* user, void* stream_user);
  // nghttp3 wants no more of this stream's incoming bytes; ngtcp2 passes that on to the server
  // with the same error code.
  static int on_h3_stop_sending(nghttp3_conn*, int64_t stream_id, uint64_t app_error, void* user, void*) {
    ngtcp2_conn_shutdown_stream_read(static_cast<QuicConnection*>(user)->conn_, stream_id, app_error);
    return 0;
  }
  // The same for the sending half: nghttp3 gives it up and ngtcp2 resets it.
  static int on_h3_reset_stream(nghttp3_conn*, int64_t stream_id, uint64_t app_error, void* user, void*) {
    ngtcp2_conn_shutdown_stream_write(static_cast<QuicConnection*>(user)->conn_, stream_id, app_error);
    return 0;
  }
  static nghttp3_ssize read_body(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                                 void* stream_user);

  bool start_http3();
  void fail(std::string reason);
  void deliver();
  void report_progress(Stream& s);
  void finish_stream(int64_t stream_id, uint64_t app_error);
  void send_packets(const uint8_t* data, const size_t* lengths, size_t count);
  void note_library_error(const char* what, int rv);

  int fd_ = -1;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_{};
  socklen_t remote_len_ = 0;
  ngtcp2_path_storage path_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  // The TLS session keeps a pointer to this member, see init().
  ngtcp2_crypto_conn_ref conn_ref_{conn_of, this};
  std::string host_;
  bool handshake_done_ = false;
  // Set by fail() alone and not cleared again; a closed connection is not reopened.
  bool closed_ = false;
  // The first reason wins: fail() and note_library_error() fill it only while it is empty. A
  // callback that sets it before returning a failure thereby has its text preferred to ngtcp2's
  // general one in read().
  std::string close_reason_;
  std::unordered_map<int64_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::unique_ptr<Stream>> finished_;  // answers waiting for deliver()
  // An id may be listed twice, once for the head and once for body bytes; report_progress() then
  // finds nothing left to do the second time.
  std::vector<int64_t> progressed_;  // streams with a head or body pieces for deliver()
  // One slot of kPacketSize per packet of a burst: 32 * 1452 = 46464 bytes. close() reuses the
  // first slot.
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kPacketSize * kBurst);
};

// Prepares the socket, the TLS session and the QUIC connection without sending anything; the first
// flush() starts the handshake. On false *error is set, and the destructor releases whatever had
// been made.
bool QuicConnection::init(const ConnectionOptions& options, std::string* error) {
  host_ = options.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // connect_address changes only where the packets go; the server name and the certificate check
  // still use host.
  const std::string& target = options.connect_address.empty() ? options.host : options.connect_address;
  if (int rv = getaddrinfo(target.c_str(), options.port.c_str(), &hints, &found); rv != 0) {
    *error = "cannot resolve " + target + ": " + gai_strerror(rv);
    return false;
  }
  // The candidates are tried in the resolver's order and the first that connects is kept.
  // Connecting a UDP socket sends nothing: it fixes the peer and lets the kernel choose the local
  // address.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (!options.bind_address.empty()) {
      // A port of the system's choice on the given address (another
      // loopback address, for instance, to be told apart from other clients).
      sockaddr_storage local{};
      socklen_t len = 0;
      if (a->ai_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        len = inet_pton(AF_INET, options.bind_address.c_str(), &in->sin_addr) == 1 ? sizeof *in : 0;
      } else if (a->ai_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        len = inet_pton(AF_INET6, options.bind_address.c_str(), &in6->sin6_addr) == 1 ? sizeof *in6 : 0;
      }
      if (len == 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
        ::close(fd);
        continue;
      }
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      std::memcpy(&remote_, a->ai_addr, a->ai_addrlen);
      remote_len_ = a->ai_addrlen;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    *error = "cannot open a UDP socket to " + target + ":" + options.port + ": " + std::strerror(errno);
    return false;
  }
  // Many streams' answers arrive in bursts; a larger buffer keeps the
  // kernel from dropping them while the loop serves other connections.
  int buffer = 4 << 20;
  // The kernel may grant less than asked for; the connection works with a smaller buffer too, so
  // the result is not checked.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Only after connect() is the local address known, and ngtcp2 needs both ends to describe its
  // path.
  local_len_ = sizeof local_;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
  ngtcp2_path_storage_init(&path_, reinterpret_cast<sockaddr*>(&local_), local_len_,
                           reinterpret_cast<sockaddr*>(&remote_), remote_len_, nullptr);

  // TLS 1.3 only, without the middlebox compatibility mode QUIC forbids,
  // and only the cipher suites QUIC defines packet protection for.
  if (gnutls_certificate_allocate_credentials(&credentials_) != 0) {
    *error = "gnutls: cannot allocate credentials";
    return false;
  }
  if (options.verify) {
    int n = options.ca_file.empty() ? gnutls_certificate_set_x509_system_trust(credentials_)
                                    : gnutls_certificate_set_x509_trust_file(credentials_, options.ca_file.c_str(),
                                                                             GNUTLS_X509_FMT_PEM);
    // Both calls return the number of certificates loaded or a negative error. Zero is a failure
    // as well, since no server could be verified against an empty list.
    if (n <= 0) {
      *error = "no trusted certificate loaded from " + (options.ca_file.empty() ? "the system" : options.ca_file) +
               (n < 0 ? std::string(": ") + gnutls_strerror(n) : "");
      return false;
    }
  }
  // QUIC does not use TLS's EndOfEarlyData message, hence the second flag.
  if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    *error = std::string("gnutls_init: ") + gnutls_strerror(rv);
    return false;
  }
  const char* priorities =
      "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
      "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
  if (int rv = gnutls_priority_set_direct(session_, priorities, nullptr); rv != 0) {
    *error = std::string("gnutls priorities: ") + gnutls_strerror(rv);
    return false;
  }
  // Connects the session to ngtcp2, which from then on carries the handshake bytes and receives
  // the keys.
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    *error = "cannot prepare the TLS session for QUIC";
    return false;
  }
  // The crypto helper finds the connection through this pointer and conn_of(). conn_ is still null
  // here, which does no harm because the handshake has not started.
  gnutls_session_set_ptr(session_, &conn_ref_);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
  // The protocol name is given as two bytes without a length prefix. With the mandatory flag the
  // handshake fails when the server selects no common protocol.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  in6_addr literal{};
  bool is_literal = inet_pton(AF_INET, host_.c_str(), &literal) == 1 || inet_pton(AF_INET6, host_.c_str(), &literal) == 1;
  if (!is_literal) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host_.data(), host_.size());
  if (options.verify) gnutls_session_set_verify_cert(session_, is_literal ? nullptr : host_.c_str(), 0);

  // The helper's functions do the handshake, packet protection and key updates; the class's own
  // handle the streams, random bytes and connection ids, and start HTTP/3.
  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.acked_stream_data_offset = on_acked_stream_data_offset;
  callbacks.stream_close = on_stream_close;
  callbacks.stream_reset = on_stream_reset;
  callbacks.stream_stop_sending = on_stream_stop_sending;
  callbacks.extend_max_stream_data = on_extend_max_stream_data;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_new_connection_id;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must be on the same clock as the `now` later given to read(), flush() and on_timer(), since
  // ngtcp2 compares them.
  settings.initial_ts = now_ns();
  // Equal to a slot of out_, so a packet cannot outgrow the room flush() gives it.
  settings.max_tx_udp_payload_size = kPacketSize;
  settings.no_pmtud = 1;
  // The option is in milliseconds and ngtcp2 counts nanoseconds: 5000 becomes 5000000000.
  settings.handshake_timeout = options.handshake_timeout_ms * NGTCP2_MILLISECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = 3;  // the peer's control and QPACK streams
  // The window of each answer: the server may have 1 MiB outstanding on a stream until the
  // callbacks extend it by what was consumed.
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  // Shared by all streams: 64 MiB, or 64 answers with full windows.
  params.initial_max_data = 64 << 20;
  params.max_idle_timeout = options.idle_timeout_ms * NGTCP2_MILLISECONDS;

  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  // The client invents the server's first id. QUIC wants at least 8 unpredictable bytes there and
  // allows 20 at most.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  random_bytes(scid.data, scid.datalen);
  // The last argument comes back as `user` in every callback, which is how the static functions
  // reach the object.
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    *error = std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);
    return false;
  }
  // Has to be in place before the first flush(), because client_initial already works on the
  // session.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

// Empty until the handshake is done. With QUIC version 1 and h3 agreed it gives "QUIC 0x1, ALPN
// h3".
std::string QuicConnection::negotiated() const {
  if (!handshake_done_) return "";
  gnutls_datum_t alpn{};
  std::string protocol = gnutls_alpn_get_selected_protocol(session_, &alpn) == 0
                             ? std::string(reinterpret_cast<const char*>(alpn.data), alpn.size)
                             : "";
  char version[16];
  std::snprintf(version, sizeof version, "%#x", ngtcp2_conn_get_negotiated_version(conn_));
  return "QUIC " + std::string(version) + ", ALPN " + protocol;
}

// HTTP/3 starts here rather than after the datagram: the server's control
// stream may come in the same datagram as the end of its handshake.
int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->handshake_done_ = true;
  gnutls_datum_t alpn{};
  // HTTP/3 must not start on another protocol, so the selected name is compared in full. The
  // reason is stored first because the return value can only say that a callback failed.
  if (gnutls_alpn_get_selected_protocol(self->session_, &alpn) != 0 || alpn.size != 2 ||
      std::memcmp(alpn.data, "h3", 2) != 0) {
    self->close_reason_ = "the server did not agree to ALPN h3";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return self->start_http3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The library takes its bytes of every stream here; the HTTP/3 layer says
// how many it consumed (the rest is body, counted in on_h3_recv_data), and
// both windows open by that much.
int QuicConnection::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                                        size_t len, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // Without h3_ nobody can take the bytes, so the connection ends instead of losing them.
  if (self->h3_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize consumed =
      nghttp3_conn_read_stream(self->h3_, stream_id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed < 0) {
    self->note_library_error("HTTP/3 framing", static_cast<int>(consumed));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_conn_extend_max_stream_offset(self->conn_, stream_id, static_cast<uint64_t>(consumed));
  // The connection's window counts the bytes of all streams, so it has to grow along with the
  // stream's; otherwise it would run dry after 64 MiB in total.
  ngtcp2_conn_extend_max_offset(self->conn_, static_cast<uint64_t>(consumed));
  return 0;
}

// nghttp3 counts the acknowledged bytes, its own framing included, and calls
// on_h3_acked_stream_data() for the share that was body.
int QuicConnection::on_acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t len, void* user,
                                                void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ != nullptr && nghttp3_conn_add_ack_offset(self->h3_, stream_id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error, void* user,
                                    void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // app_error has a meaning only when the flag is set; without it the stream is treated as closed
  // without an error.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) app_error = NGHTTP3_H3_NO_ERROR;
  if (self->h3_ == nullptr) return 0;
  // For a stream nghttp3 knows, this calls on_h3_stream_close() and so finish_stream() before it
  // returns.
  int rv = nghttp3_conn_close_stream(self->h3_, stream_id, app_error);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  // A request stream nghttp3 did not know (reset before its headers went
  // out) still has a waiting request.
  if (rv == NGHTTP3_ERR_STREAM_NOT_FOUND) self->finish_stream(stream_id, app_error);
  return 0;
}

// The server abandoned its half, so nghttp3 stops reading it. The request is not answered here but
// when the stream closes.
int QuicConnection::on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self->h3_, stream_id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// ngtcp2 calls this when the local side stops reading a stream early; nghttp3 has to stop
// expecting its bytes too.
int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self->h3_, stream_id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// The counterpart of nghttp3_conn_block_stream() in flush(): the server opened the stream's
// window, so nghttp3 may offer its data again.
int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (self->h3_ != nullptr && nghttp3_conn_unblock_stream(self->h3_, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// The name and value buffers belong to nghttp3 and hold lengths, not terminators, so both are
// copied with their sizes.
int QuicConnection::on_h3_recv_header(nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                                      uint8_t, void*, void* stream_user) {
  auto* stream = static_cast<Stream*>(stream_user);
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  std::string value_text(reinterpret_cast<const char*>(v.base), v.len);
  if (token == NGHTTP3_QPACK_TOKEN__STATUS) {
    int status = 0;
    // Builds the number digit by digit, "200" giving 2, 20, 200. A character that is no digit, or
    // a digit after the value has reached 1000, gives 1000, which then stays.
    for (char c : value_text) status = c >= '0' && c <= '9' && status < 1000 ? status * 10 + (c - '0') : 1000;
    // An informational answer (1xx) is followed by the final one.
    if (status >= 100 && status < 200) return 0;
    // 1000 and above becomes 0, which on_h3_end_headers() and finish_stream() read as "no answer
    // yet". "2000" and "2x0" both end there.
    stream->answer.status = status < 1000 ? status : 0;
  }
  stream->answer.headers.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len), std::move(value_text));
  return 0;
}

int QuicConnection::on_h3_end_headers(nghttp3_conn*, int64_t stream_id, int, void* user, void* stream_user) {
  auto* self = static_cast<QuicConnection*>(user);
  auto* stream = static_cast<Stream*>(stream_user);
  // An informational answer's fields end here too; only the final one counts.
  if (stream->answer.status == 0 || stream->head_in) return 0;
  stream->head_in = true;
  // Only noted: on_head runs from deliver(), after ngtcp2 has returned, so it may call back into
  // the connection.
  if (stream->request.on_head) self->progressed_.push_back(stream_id);
  return 0;
}

int QuicConnection::on_h3_recv_data(nghttp3_conn*, int64_t stream_id, const uint8_t* data, size_t len, void* user,
                                    void* stream_user) {
  auto* self = static_cast<QuicConnection*>(user);
  auto* stream = static_cast<Stream*>(stream_user);
  // Counted even when the bytes themselves are not kept.
  stream->answer.body_length += len;
  if (stream->request.on_data) {
    // A non-empty piece means the id is already listed. Bytes of 1000 and then 500 within one
    // read() reach on_data as a single piece of 1500.
    if (stream->piece.empty()) self->progressed_.push_back(stream_id);
    stream->piece.append(reinterpret_cast<const char*>(data), len);
  } else if (stream->request.keep_body) {
    stream->answer.body.append(reinterpret_cast<const char*>(data), len);
  }
  // The body is consumed as it comes: the windows open at once.
  ngtcp2_conn_extend_max_stream_offset(self->conn_, stream_id, len);
  ngtcp2_conn_extend_max_offset(self->conn_, len);
  return 0;
}

// Bytes held back while a header block waited for QPACK table entries were not in the count
// on_recv_stream_data() got; they are credited here once nghttp3 has used them.
int QuicConnection::on_h3_deferred_consume(nghttp3_conn*, int64_t stream_id, size_t consumed, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  ngtcp2_conn_extend_max_stream_offset(self->conn_, stream_id, consumed);
  ngtcp2_conn_extend_max_offset(self->conn_, consumed);
  return 0;
}

int QuicConnection::on_h3_stream_close(nghttp3_conn*, int64_t stream_id, uint64_t app_error, void* user, void*) {
  static_cast<QuicConnection*>(user)->finish_stream(stream_id, app_error);
  return 0;
}

// The body's pieces in order; a file is read a piece at a time while less
// than kBodyWindow waits for acknowledgement. With nothing to hand out the
// stream waits ("would block") until an acknowledgement or write_body()
// resumes it.
nghttp3_ssize QuicConnection::read_body(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                                        void*, void* stream_user) {
  auto* s = static_cast<Stream*>(stream_user);
  size_t n = 0;
  while (n < veccnt) {
    // Pieces already queued go first, so the bytes keep their order when a request has both a body
    // and a file.
    if (s->pieces_handed < s->body_pieces.size()) {
      std::string& piece = s->body_pieces[s->pieces_handed++];
      // nghttp3 gets the address, not a copy. Adding at the deque's back or removing its front
      // leaves the other strings in place; a container that moved its elements could invalidate
      // these pointers.
      vec[n++] = nghttp3_vec{reinterpret_cast<uint8_t*>(piece.data()), piece.size()};
      continue;
    }
    // Nothing more to read now: there is no open file, or enough of it waits for acknowledgement.
    if (s->file_fd < 0 || s->body_buffered >= kBodyWindow) break;
    std::string piece(kFilePiece, '\0');
    ssize_t got = ::read(s->file_fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    if (got == 0) {
      ::close(s->file_fd);
      // At the end of the file -1 replaces the descriptor, so the next pass leaves the loop and
      // the destructor does not close it again.
      s->file_fd = -1;
      continue;
    }
    piece.resize(static_cast<size_t>(got));
    s->body_buffered += piece.size();
    // Queued only; the next pass of the loop hands it out.
    s->body_pieces.push_back(std::move(piece));
  }
  // The end needs all three: no piece left, no file still open, and no further write_body() to
  // expect. It can be reported with n at 0, as when the file's end is found on a later call.
  bool all_handed = s->pieces_handed == s->body_pieces.size() && s->file_fd < 0 && !s->request.body_open;
  if (all_handed) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return static_cast<nghttp3_ssize>(n);
  }
  // Only an empty-handed call blocks the stream. body_waiting records that, since nothing calls
  // read_body() again without nghttp3_conn_resume_stream().
  if (n == 0) {
    s->body_waiting = true;
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

int QuicConnection::on_h3_acked_stream_data(nghttp3_conn* h3, int64_t stream_id, uint64_t datalen, void*,
                                            void* stream_user) {
  auto* s = static_cast<Stream*>(stream_user);
  s->front_acked += datalen;
  // Acknowledgements do not follow piece borders. With pieces of 65536, an acknowledgement of
  // 100000 frees the first and leaves 34464 counted against the second. Only pieces already handed
  // out may go.
  while (s->pieces_handed > 0 && !s->body_pieces.empty() && s->front_acked >= s->body_pieces.front().size()) {
    s->front_acked -= s->body_pieces.front().size();
    s->body_buffered -= s->body_pieces.front().size();
    s->body_pieces.pop_front();
    --s->pieces_handed;
  }
  // Only a file can go on because of an acknowledgement: the freed room allows the next read. A
  // body without a file waits for write_body().
  if (s->body_waiting && s->file_fd >= 0 && s->body_buffered < kBodyWindow) {
    s->body_waiting = false;
    nghttp3_conn_resume_stream(h3, stream_id);
  }
  return 0;
}

// Queues bytes for a request submitted with body_open; `end` closes the body. It returns false for
// an unknown stream, a body already ended or a connection without HTTP/3.
bool QuicConnection::write_body(int64_t stream_id, std::string bytes, bool end) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || !it->second->request.body_open || h3_ == nullptr) return false;
  Stream& s = *it->second;
  // An empty string adds no piece, so write_body(id, "", true) just ends the body; read_body()
  // then reports the end with no bytes.
  if (!bytes.empty()) {
    s.body_buffered += bytes.size();
    s.body_pieces.push_back(std::move(bytes));
  }
  if (end) s.request.body_open = false;
  // Resuming makes nghttp3 ask read_body() again during the next flush(). A stream that is not
  // waiting is asked anyway.
  if (s.body_waiting) {
    s.body_waiting = false;
    nghttp3_conn_resume_stream(h3_, stream_id);
  }
  return true;
}

// The stream is reset both ways; its record stays until the library closes
// the stream (its callbacks still name it), but the answer goes out now.
void QuicConnection::cancel(int64_t stream_id) {
  auto it = streams_.find(stream_id);
  // An unknown stream or one cancelled before is left alone; the emptied on_answer marks the
  // latter.
  if (it == streams_.end() || !it->second->on_answer) return;
  Stream& s = *it->second;
  ngtcp2_conn_shutdown_stream(conn_, stream_id, NGHTTP3_H3_REQUEST_CANCELLED);
  // Whatever had arrived, such as the status and fields, goes along with the error.
  Answer cancelled = std::move(s.answer);
  cancelled.error = "cancelled";
  // Taken out of the record before the call, so that deliver() finds nothing to answer when the
  // stream finally closes.
  auto on_answer = std::move(s.on_answer);
  s.on_answer = nullptr;
  // Body bytes may still come in before the close; without these callbacks they are not reported
  // after the answer.
  s.request.on_head = nullptr;
  s.request.on_data = nullptr;
  on_answer(std::move(cancelled));
}

// Moves the record to finished_, where deliver() will answer it. This runs inside library
// callbacks, so the owner is not called here. Streams that carry no request, such as the control
// streams, are not in the map and are ignored.
void QuicConnection::finish_stream(int64_t stream_id, uint64_t app_error) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // Success needs both a final status and the answer's end; a close without either of them sets an
  // error, whatever the code was.
  if (!s.ended || s.answer.status == 0) {
    char code[24];
    // Hexadecimal, as HTTP/3 codes are usually written: 268 becomes "0x10c". The longest text, 0x
    // and 16 digits, fits the buffer.
    std::snprintf(code, sizeof code, "%#llx", static_cast<unsigned long long>(app_error));
    s.answer.error = s.answer.status == 0 ? std::string("stream closed without an answer (code ") + code + ")"
                                          : std::string("answer cut short (code ") + code + ")";
  }
  finished_.push_back(std::move(it->second));
  streams_.erase(it);
}

// Runs inside the handshake callback. On false close_reason_ is set and on_handshake_completed()
// makes ngtcp2 fail.
bool QuicConnection::start_http3() {
  nghttp3_callbacks callbacks{};
  callbacks.recv_header = on_h3_recv_header;
  callbacks.recv_data = on_h3_recv_data;
  callbacks.deferred_consume = on_h3_deferred_consume;
  callbacks.end_stream = on_h3_end_stream;
  callbacks.stream_close = on_h3_stream_close;
  callbacks.stop_sending = on_h3_stop_sending;
  callbacks.reset_stream = on_h3_reset_stream;
  callbacks.end_headers = on_h3_end_headers;
  callbacks.acked_stream_data = on_h3_acked_stream_data;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // Lets the server refer to up to 4096 bytes of earlier fields, while at most 100 streams wait
  // for table entries still on their way; such waiting is what leads to on_h3_deferred_consume().
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (int rv = nghttp3_conn_client_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this); rv != 0) {
    note_library_error("HTTP/3 set-up", rv);
    return false;
  }
  int64_t control = -1;
  int64_t encoder = -1;
  int64_t decoder = -1;
  // HTTP/3 with QPACK needs three streams of its own in each direction: control, encoder and
  // decoder. The server's transport parameters decide whether they can be opened.
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0) {
    close_reason_ = "the server allows too few unidirectional streams for HTTP/3";
    return false;
  }
  // Until these are bound nghttp3 has nowhere to write its settings and table updates.
  if (nghttp3_conn_bind_control_stream(h3_, control) != 0 || nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    close_reason_ = "cannot bind the HTTP/3 control streams";
    return false;
  }
  return true;
}

// Opens a stream and queues the request's fields and body on it. On false nothing was queued for
// an answer, and on_answer will not be called.
bool QuicConnection::submit(const Request& request, OnAnswer on_answer, int64_t* stream_id) {
  // The server's limit on concurrent streams may be used up; the owner can try again once
  // streams_available() is above 0.
  if (!ready() || ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return false;
  auto stream = std::make_unique<Stream>();
  stream->request = request;
  stream->on_answer = std::move(on_answer);
  if (!request.body_file.empty()) {
    stream->file_fd = ::open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    // The caller checks the file first; one gone since then fails the submission.
    if (stream->file_fd < 0) return false;
  }
  // Computed before the body is moved away below. body_open counts as a body even with no bytes
  // yet, because write_body() will supply them.
  bool has_body = !request.body.empty() || stream->file_fd >= 0 || request.body_open;
  // The body becomes the first piece, so read_body() and the acknowledgements treat it like any
  // other bytes.
  if (!stream->request.body.empty()) {
    stream->body_buffered = stream->request.body.size();
    stream->body_pieces.push_back(std::move(stream->request.body));
    stream->request.body.clear();
  }
  if (ngtcp2_conn_open_bidi_stream(conn_, &stream->id, stream.get()) != 0) return false;
  std::vector<nghttp3_nv> fields;
  // Only pointers are stored, so the strings must live until the submission. With
  // NGHTTP3_NV_FLAG_NONE nghttp3 makes its own copies, and they need not live longer.
  auto add = [&fields](const std::string& name, const std::string& value) {
    fields.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                                NGHTTP3_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path",
                           kHttps = "https";
  const Request& r = stream->request;
  // HTTP/3 requires the fields that start with a colon to precede all others, so the caller's
  // headers come last.
  add(kMethod, r.method);
  add(kScheme, kHttps);
  add(kAuthority, r.authority);
  add(kPath, r.path);
  for (const auto& [name, value] : r.headers) add(name, value);
  nghttp3_data_reader reader{read_body};
  // Without a reader the request ends with its fields; with one nghttp3 calls read_body() until it
  // reports the end.
  int rv = nghttp3_conn_submit_request(h3_, stream->id, fields.data(), fields.size(), has_body ? &reader : nullptr,
                                       stream.get());
  if (rv != 0) {
    note_library_error("submitting a request", rv);
    return false;
  }
  if (stream_id != nullptr) *stream_id = stream->id;
  streams_.emplace(stream->id, std::move(stream));
  return true;
}

// The text comes from nghttp3_strerror(), so rv has to be an nghttp3 code and not one of ngtcp2's.
void QuicConnection::note_library_error(const char* what, int rv) {
  if (close_reason_.empty()) close_reason_ = std::string(what) + ": " + nghttp3_strerror(rv);
}

// Takes in all waiting datagrams and then calls the owner's functions. Acknowledgements and wider
// windows stay with ngtcp2 until flush().
void QuicConnection::read(uint64_t now) {
  if (closed_) return;
  // 65536 bytes per message is more than a UDP datagram can carry, so none is truncated; the 32
  // buffers take 2 MiB.
  std::vector<uint8_t> buffers(kReadBatch * 65536);
  mmsghdr messages[kReadBatch];
  iovec vectors[kReadBatch];
  for (;;) {
    for (size_t i = 0; i < kReadBatch; ++i) {
      vectors[i] = iovec{buffers.data() + i * 65536, 65536};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // The socket is non-blocking, so with nothing waiting this returns EAGAIN, which ends the loop
    // without an error.
    int n = recvmmsg(fd_, messages, kReadBatch, 0, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail(std::string("receive: ") + std::strerror(errno));
      break;
    }
    // One datagram can close the connection; the rest of the batch is then dropped.
    for (int i = 0; i < n && !closed_; ++i) {
      ngtcp2_pkt_info info{};
      int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &info, buffers.data() + i * 65536, messages[i].msg_len, now);
      if (rv == 0) continue;
      if (rv == NGTCP2_ERR_DRAINING) {
        // The peer closed the connection; say why when it gave a reason.
        ngtcp2_connection_close_error ccerr{};
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        char code[24];
        std::snprintf(code, sizeof code, "%#llx", static_cast<unsigned long long>(ccerr.error_code));
        // Both codes mean an orderly end, so the reason stays empty unless one was noted before.
        bool clean = ccerr.error_code == 0 || ccerr.error_code == NGHTTP3_H3_NO_ERROR;
        // Transport codes 0x100 to 0x1ff carry a TLS alert.
        std::string alert;
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr.error_code >= 0x100 &&
            ccerr.error_code <= 0x1ff) {
          // The low byte is the alert: code 0x178 less 0x100 gives 120. GnuTLS has no name for
          // some numbers, in which case the number itself is shown.
          const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code - 0x100));
          alert = std::string(": TLS alert ") + (name != nullptr ? name : std::to_string(ccerr.error_code - 0x100));
        }
        fail(clean ? "" : std::string("the server closed the connection (code ") + code + alert + ")");
      } else if (rv == NGTCP2_ERR_CRYPTO) {
        // The alert alone says little, so GnuTLS's own error goes in front when ngtcp2 has
        // recorded one.
        int tls = ngtcp2_conn_get_tls_error(conn_);
        uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        fail(std::string("TLS handshake failed: ") + (tls != 0 ? gnutls_strerror(tls) : "") + (tls != 0 ? ", " : "") +
             "alert " + (name != nullptr ? name : std::to_string(alert)));
      } else {
        // close() ends in fail(""), which gives no reason, so the text is built first and put back
        // afterwards.
        std::string why = close_reason_.empty() ? std::string("QUIC: ") + ngtcp2_strerror(rv) : close_reason_;
        close(now);
        close_reason_ = why;
      }
    }
    // A batch that was not full has emptied the socket, which saves a call that would return
    // EAGAIN.
    if (static_cast<size_t>(n) < kReadBatch || closed_) break;
  }
  // Here no library call is running any more, so the owner's functions may submit, cancel or
  // close.
  deliver();
}

// For the owner to call when expiry() is reached. Packets that became due, such as
// retransmissions, are written by the next flush().
void QuicConnection::on_timer(uint64_t now) {
  if (closed_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // The same library code covers both cases; handshake_done_ tells whether the server had
    // answered at all.
    fail(handshake_done_ ? "idle timeout" : "handshake timeout: no answer from the server");
  } else if (rv != 0) {
    fail(std::string("QUIC timer: ") + ngtcp2_strerror(rv));
  }
  deliver();
}

// Fills up to kBurst packets and sends them together. Each pass asks nghttp3 for stream data and
// offers it to ngtcp2, which may add it to an unfinished packet, complete one or refuse the
// stream.
void QuicConnection::flush(uint64_t now) {
  if (closed_) return;
  size_t lengths[kBurst];
  size_t count = 0;
  for (;;) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    // With the connection's window used up no stream data may go out, so nghttp3 is not asked.
    // stream_id stays -1, and ngtcp2 still writes acknowledgements and handshake data.
    if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
      if (veccnt < 0) {
        note_library_error("HTTP/3 writing", static_cast<int>(veccnt));
        std::string why = close_reason_;
        close(now);
        close_reason_ = why;
        return;
      }
    }
    // MORE lets ngtcp2 keep a packet open for further frames, so that several small requests share
    // one datagram.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize accepted = -1;
    // nghttp3_vec and ngtcp2_vec are the same pair of base and length.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &path_.path, nullptr, out_.data() + count * kPacketSize, kPacketSize,
                                               &accepted, flags, stream_id, reinterpret_cast<const ngtcp2_vec*>(vec),
                                               static_cast<size_t>(veccnt), now);
    if (n < 0) {
      // Only this stream's window is full. nghttp3 has to be told, or it would offer the same
      // stream again without end; on_extend_max_stream_data() lifts the block.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_, stream_id);
        continue;
      }
      // The stream's sending half is already shut, so nghttp3 must drop it and the loop goes on
      // with the others.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_, stream_id);
        continue;
      }
      // The bytes were taken but the packet still has room. count stays as it is, so the next pass
      // continues in the same slot of out_.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(accepted));
        continue;
      }
      std::string why = std::string("QUIC writing: ") + ngtcp2_strerror(static_cast<int>(n));
      // The packets already finished go out first, because close() writes its own into the start
      // of out_.
      send_packets(out_.data(), lengths, count);
      close(now);
      close_reason_ = why;
      return;
    }
    // nghttp3 must learn how far it got, or it would offer the same bytes again. accepted may be 0
    // when only the end of the stream was sent, and that has to be recorded too.
    if (accepted >= 0 && stream_id >= 0) nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(accepted));
    // Nothing left to send, or congestion control and pacing allow no more for now; expiry() tells
    // when to try again.
    if (n == 0) break;
    lengths[count++] = static_cast<size_t>(n);
    // What remains waits for the next flush(). With count back at 0 the call after the loop sends
    // nothing.
    if (count == kBurst) {
      send_packets(out_.data(), lengths, count);
      count = 0;
      break;
    }
  }
  send_packets(out_.data(), lengths, count);
  // Starts the pacing interval from this burst, which the next expiry() takes into account.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// Packet i starts at i * kPacketSize whatever the lengths are, and count must not exceed kBurst.
// The socket is connected, so the messages need no address.
void QuicConnection::send_packets(const uint8_t* data, const size_t* lengths, size_t count) {
  mmsghdr messages[kBurst];
  iovec vectors[kBurst];
  for (size_t i = 0; i < count; ++i) {
    vectors[i] = iovec{const_cast<uint8_t*>(data + i * kPacketSize), lengths[i]};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  size_t sent = 0;
  // sendmmsg may take only some of the messages; the loop then goes on after the last one sent.
  while (sent < count) {
    int n = sendmmsg(fd_, messages + sent, static_cast<unsigned>(count - sent), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer (or the peer's port closed: ECONNREFUSED on a
      // connected socket) loses these packets; QUIC's loss recovery
      // resends what mattered, and a dead peer ends in the idle timeout.
      break;
    }
    sent += static_cast<size_t>(n);
  }
}

// Marks the connection closed and turns each request in flight into a finished one with an error.
// It sends nothing and calls no owner function: the caller has to run deliver() afterwards.
void QuicConnection::fail(std::string reason) {
  if (closed_) return;
  closed_ = true;
  if (close_reason_.empty()) close_reason_ = std::move(reason);
  for (auto& [id, stream] : streams_) {
    stream->answer.error = "connection closed" + (close_reason_.empty() ? std::string() : ": " + close_reason_);
    finished_.push_back(std::move(stream));
  }
  // The pointers in the map were moved out above and are empty by now.
  streams_.clear();
}

// Tells the server, then answers every open request with an error. A second call does nothing.
void QuicConnection::close(uint64_t now) {
  if (closed_) return;
  // In the closing or draining period the end has already been announced by one side, so no
  // further packet is written.
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path_.path, nullptr, out_.data(), kPacketSize, &ccerr, now);
    if (n > 0) {
      size_t length = static_cast<size_t>(n);
      send_packets(out_.data(), &length, 1);
    }
  }
  // The empty text keeps a reason noted earlier; without one the answers just say "connection
  // closed".
  fail("");
  deliver();
}

// Gives the owner the head before any body bytes. It can run repeatedly, since what was reported
// is marked or taken away.
void QuicConnection::report_progress(Stream& s) {
  if (s.head_in && !s.head_reported && s.request.on_head) {
    s.head_reported = true;
    s.request.on_head(s.answer);
  }
  if (!s.piece.empty() && s.request.on_data) {
    std::string piece;
    // Emptied before the call, so that bytes arriving later start a new piece and
    // on_h3_recv_data() lists the stream again.
    piece.swap(s.piece);
    s.request.on_data(std::move(piece));
  }
}

// Calls the owner's functions for all recorded progress and finished answers, and repeats while
// those calls add more.
void QuicConnection::deliver() {
  // A callback may submit more requests (adding to streams_), cancel one or
  // close the connection (adding to finished_): take the lists first.
  while (!finished_.empty() || !progressed_.empty()) {
    std::vector<int64_t> progressed;
    progressed.swap(progressed_);
    for (int64_t id : progressed) {
      auto it = streams_.find(id);
      // A stream that finished in the meantime is no longer in the map; its progress is reported
      // in the loop below.
      if (it != streams_.end()) report_progress(*it->second);
    }
    std::vector<std::unique_ptr<Stream>> ready;
    ready.swap(finished_);
    for (auto& s : ready) {
      // The last body bytes often arrive together with the end, so they are handed over before the
      // answer.
      report_progress(*s);
      // A cancelled request was answered in cancel() and has no callback left; its record is just
      // released with `ready`.
      if (s->on_answer) s->on_answer(std::move(s->answer));
    }
  }
}

}  // namespace

// Returns null with *error set when init() fails. Success does not mean that the server was
// reached: the handshake has yet to run through flush() and read().
std::unique_ptr<Connection> Connection::open(const ConnectionOptions& options, std::string* error) {
  auto c = std::make_unique<QuicConnection>();
  if (!c->init(options, error)) return nullptr;
  return c;
}

}  // namespace h3client
