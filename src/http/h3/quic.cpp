// The one file that names ngtcp2 (0.12, with its GnuTLS helper) and nghttp3
// (0.8): QuicConnection on their calls and callbacks, and the packets
// written without a connection.
#include "http/h3/quic.hpp"

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "base/log.hpp"

namespace ostrivo::h3 {

// Reads the steady clock, so the timestamps given to ngtcp2 never go backwards when the wall clock
// is set. They compare only with each other and are no time of day.
Nanos nowNanos() {
  return static_cast<Nanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

std::string_view viewOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// ngtcp2_cid holds its bytes in a fixed array, so an id longer than NGTCP2_MAX_CIDLEN is cut to
// fit, not refused.
ngtcp2_cid cidOf(std::string_view id) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, reinterpret_cast<const std::uint8_t*>(id.data()), std::min<std::size_t>(id.size(), NGTCP2_MAX_CIDLEN));
  return cid;
}

std::string textOf(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

// The path borrows the datagram's addresses and must not outlive it. The casts are there only
// because ngtcp2's C struct has no const pointers.
ngtcp2_path pathOf(const Datagram& datagram) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(datagram.local.get());
  path.local.addrlen = datagram.local.size;
  path.remote.addr = const_cast<sockaddr*>(datagram.remote.get());
  path.remote.addrlen = datagram.remote.size;
  return path;
}

// InternalError leaves the switch for the last return, so a value outside the enum gets a code
// too. With no default case, a compiler that warns about switches can point out a new enumerator.
std::uint64_t codeOf(StreamError error) {
  switch (error) {
    case StreamError::NoError: return NGHTTP3_H3_NO_ERROR;
    case StreamError::Cancelled: return NGHTTP3_H3_REQUEST_CANCELLED;
    case StreamError::ExcessiveLoad: return NGHTTP3_H3_EXCESSIVE_LOAD;
    case StreamError::RequestRejected: return NGHTTP3_H3_REQUEST_REJECTED;
    case StreamError::InternalError: break;
  }
  return NGHTTP3_H3_INTERNAL_ERROR;
}

// TLS 1.3 only (QUIC's), without the compatibility mode QUIC forbids, and
// only the cipher suites QUIC defines packet protection for.
constexpr const char* kPriorities =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

// Joins ngtcp2, which handles packets and streams, to nghttp3, which handles HTTP/3 on them.
// Inwards, receive() makes ngtcp2 call recvStreamData(), which feeds nghttp3, whose callbacks
// raise the QuicEvents. Outwards, write() asks nghttp3 for stream bytes and has ngtcp2 pack them.
// init() must have succeeded before any other method runs, as they use conn_ unchecked. h3_ stays
// null until the handshake completes, hence the tests for it.
class Connection final : public QuicConnection {
 public:
  Connection(const QuicLimits& limits, const QuicIdentity& identity, QuicEvents& events)
      : limits_(limits), identity_(identity), events_(events) {
    ngtcp2_connection_close_error_default(&closeError_);
  }
  ~Connection() override {
    // Each handle may be null, since init() can fail halfway. The TLS session goes after conn_,
    // which holds it as its native handle. credentials_ is a member and is released after this
    // body, so the certificate outlives the session that uses it.
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  bool init(const Datagram& datagram, const PacketHeader& header, const std::string& id,
            const std::optional<std::string>& originalId, Nanos now);

  Outcome receive(const Datagram& datagram, Nanos now) override {
    ngtcp2_path path = pathOf(datagram);
    ngtcp2_pkt_info info{};
    // The callbacks this packet causes run inside this call, so their events have reached events_
    // before receive() returns.
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data, datagram.size, now);
    return outcomeOf(rv);
  }

  Batch write(std::uint8_t* out, std::size_t room, Nanos now) override;

  Nanos expiry() const override { return ngtcp2_conn_get_expiry(conn_); }
  Outcome expired(Nanos now) override {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    // An idle timeout ends a QUIC connection silently, so it skips outcomeOf(), which would record
    // a close error and ask for a CONNECTION_CLOSE.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return Outcome::Drop;
    return outcomeOf(rv);
  }

  Batch writeClose(std::uint8_t* out, std::size_t room, Nanos now, bool error) override {
    Batch batch;
    // In the closing or draining period the end is already known to one side or the other, so the
    // batch stays empty.
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return batch;
    // A plain close tells the peer H3_NO_ERROR, but an error outcomeOf() has recorded takes
    // precedence, whatever the caller passes. With error set and nothing recorded, the
    // constructor's default goes out.
    if (!error && !closeErrorSet_)
      ngtcp2_connection_close_error_set_application_error(&closeError_, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, out, std::min(room, kPacketSize),
                                                        &closeError_, now);
    if (n <= 0) return batch;
    batch.size = batch.segment = static_cast<std::size_t>(n);
    setAddress(batch.to, ps.path.remote);
    setAddress(batch.from, ps.path.local);
    return batch;
  }

  bool handshakeComplete() const override { return ngtcp2_conn_get_handshake_completed(conn_) != 0; }
  // Only queues the GOAWAY in nghttp3; a later write() puts it into a packet. Before the handshake
  // completes there is no HTTP/3 layer to announce it.
  void goAway() override {
    if (h3_) nghttp3_conn_shutdown(h3_);
  }

  bool submitAnswer(StreamId id, const std::vector<std::pair<std::string_view, std::string_view>>& fields,
                    bool body) override {
    if (!h3_) return false;
    // Kept per thread so that answers reuse one allocation. The entries point at the caller's
    // strings, which need to last only for this call: without the no-copy flags nghttp3 copies
    // names and values.
    thread_local std::vector<nghttp3_nv> head;
    head.clear();
    for (const auto& [name, value] : fields)
      head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP3_NV_FLAG_NONE});
    // Without a body the reader is left out, and nghttp3 ends the stream right after the fields.
    // With one, it calls readBody() when write() asks for data, not here.
    nghttp3_data_reader reader{readBody};
    return nghttp3_conn_submit_response(h3_, id, head.data(), head.size(), body ? &reader : nullptr) == 0;
  }
  // Once readBody() has answered "would block", nghttp3 does not ask for that stream's body again
  // until this call. A write() has to follow for the bytes to leave.
  void resumeAnswer(StreamId id) override {
    if (h3_) nghttp3_conn_resume_stream(h3_, id);
  }
  // Received bytes count against both the stream's window and the connection's, so both are raised
  // by the same amount. Raising only the stream's would use up the connection's credit and in time
  // stall every request on it.
  void consumed(StreamId id, std::size_t bytes) override {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
  }
  // Shuts both directions: the peer gets a reset of the answer and a request to stop sending.
  void resetStream(StreamId id, StreamError error) override { ngtcp2_conn_shutdown_stream(conn_, id, codeOf(error)); }
  // Ends the reading side only, so an answer in progress carries on. nghttp3 is told as well, so
  // that it drops its reading state for the stream.
  void stopReading(StreamId id) override {
    if (h3_) nghttp3_conn_shutdown_stream_read(h3_, id);
    ngtcp2_conn_shutdown_stream_read(conn_, id, NGHTTP3_H3_NO_ERROR);
  }

 private:
  static Connection& of(void* user) { return *static_cast<Connection*>(user); }
  // Looks conn_ up at call time, because connRef_ is built before conn_ exists.
  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; }
  // Copies the address, since the path storage it comes from is local to the writing method.
  static void setAddress(UdpAddress& to, const ngtcp2_addr& addr) {
    std::memcpy(&to.storage, addr.addr, addr.addrlen);
    to.size = addr.addrlen;
  }

  // Turns a library result into what the owner must do. Drop means that no close is to be written;
  // Close means that writeClose() has a reason to send. The first error is kept, so a later
  // failure does not hide the cause.
  Outcome outcomeOf(int rv) {
    if (rv == 0) return Outcome::Ok;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) return Outcome::Drop;
    if (!closeErrorSet_) {
      closeErrorSet_ = true;
      // The most telling reason wins. For example, when nghttp3 refuses stream data,
      // recvStreamData() stores its error and returns a callback failure; ngtcp2 hands that
      // failure back as rv, and h3Error_ then yields the HTTP/3 code instead of a general
      // transport error.
      if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&closeError_, ngtcp2_conn_get_tls_alert(conn_),
                                                                     nullptr, 0);
      else if (h3Error_ != 0)
        ngtcp2_connection_close_error_set_application_error(&closeError_, nghttp3_err_infer_quic_app_error_code(h3Error_),
                                                            nullptr, 0);
      else
        ngtcp2_connection_close_error_set_transport_error_liberr(&closeError_, rv, nullptr, 0);
    }
    return Outcome::Close;
  }

  bool startHttp3();
  // The TLS handshake's certificate, by the server name the client sent.
  static int chooseCertificate(gnutls_session_t session);

  // ngtcp2's callbacks.
  static void random(std::uint8_t* into, std::size_t size, const ngtcp2_rand_ctx*) { fillRandom(into, size); }
  // Called when ngtcp2 wants a further id to offer the peer. The reset token is derived from the
  // id, as init() does for the first one. The event lets the owner route packets that carry the
  // new id to this connection.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t, void* user) {
    Connection& c = of(user);
    std::string id = makeConnectionId(c.identity_.loop);
    ngtcp2_cid_init(cid, reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
    auto reset = c.identity_.tokens->resetTokenFor(id);
    std::memcpy(token, reset.data(), reset.size());
    c.events_.connectionIdIssued(id);
    return 0;
  }
  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    of(user).events_.connectionIdRetired(textOf(*cid));
    return 0;
  }
  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    Connection& c = of(user);
    // HTTP/3 must be up before the event, so that its receiver can already use the methods that
    // need h3_.
    if (!c.startHttp3()) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.events_.handshakeDone();
    return 0;
  }
  static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t size, void* user, void*) {
    Connection& c = of(user);
    if (!c.h3_) return NGTCP2_ERR_CALLBACK_FAILURE;
    // The result leaves out body bytes passed to h3Data(). A 1000-byte piece made of a 3-byte DATA
    // frame head and 997 bytes of body gives 3: those are credited below, and the 997 wait for
    // consumed().
    nghttp3_ssize used = nghttp3_conn_read_stream(c.h3_, id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
    if (used < 0) {
      c.h3Error_ = static_cast<int>(used);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // What HTTP/3 took for itself (frame heads, fields) is credited at once;
    // body bytes when their consumer has them (consumed()).
    c.consumed(id, static_cast<std::size_t>(used));
    return 0;
  }
  // nghttp3 works out which acknowledged bytes were body and reports those through h3Acked(), so
  // frame heads and fields are not counted as answer bytes.
  static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t size, void* user, void*) {
    Connection& c = of(user);
    if (c.h3_ && nghttp3_conn_add_ack_offset(c.h3_, id, size) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  static int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
    Connection& c = of(user);
    // Without the flag the code holds no application error, so a plain end is reported to nghttp3.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (c.h3_) {
      int rv = nghttp3_conn_close_stream(c.h3_, id, code);
      // A stream that closed before nghttp3 saw any of it is unknown there, which is no error. For
      // a known request stream this call leads to h3StreamClose() and so to streamClosed().
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // A request's stream makes room for the next one.
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }
  static int streamReset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
    Connection& c = of(user);
    if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Only streams the client opened in both directions carry requests; its control and QPACK
    // streams must not reach the request code.
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id)) c.events_.streamAborted(id);
    return 0;
  }
  // Called when this side stops reading a stream (stopReading(), a reset):
  // the peer has refused nothing, and an answer already given goes on.
  static int stopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    Connection& c = of(user);
    if (c.h3_ && nghttp3_conn_shutdown_stream_read(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }
  // maxStreams is the total the client may open over the connection's life, not the number open at
  // once: with a limit of 100, one closed request raises it to 101.
  static int extendMaxRemoteStreams(ngtcp2_conn*, std::uint64_t maxStreams, void* user) {
    Connection& c = of(user);
    if (c.h3_) nghttp3_conn_set_max_client_streams_bidi(c.h3_, maxStreams);
    return 0;
  }
  // The peer has granted more credit, so nghttp3 may offer the stream again after write() blocked
  // it.
  static int extendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    Connection& c = of(user);
    if (c.h3_ && nghttp3_conn_unblock_stream(c.h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // nghttp3's callbacks.
  static int h3BeginHeaders(nghttp3_conn*, std::int64_t id, void* user, void*) {
    of(user).events_.requestStarted(id);
    return 0;
  }
  // The views point into nghttp3's buffers and no reference is taken, so the receiver must copy
  // what it keeps beyond the call.
  static int h3Header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      std::uint8_t, void* user, void*) {
    nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    of(user).events_.requestField(id, viewOf(n.base, n.len), viewOf(v.base, v.len));
    return 0;
  }
  static int h3EndHeaders(nghttp3_conn*, std::int64_t id, int fin, void* user, void*) {
    of(user).events_.requestHeadEnded(id, fin != 0);
    return 0;
  }
  static int h3Data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t size, void* user, void*) {
    of(user).events_.requestBody(id, data, size);
    return 0;
  }
  // Bytes held back while a stream waited for QPACK state were missing from the count in
  // recvStreamData(); they are credited here once nghttp3 has used them.
  static int h3DeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t size, void* user, void*) {
    of(user).consumed(id, size);
    return 0;
  }
  static int h3EndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
    of(user).events_.requestEnded(id);
    return 0;
  }
  static int h3StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    of(user).events_.streamClosed(id);
    return 0;
  }
  // nghttp3 only decides that a stream should stop; it has no transport of its own, so this and
  // h3ResetStream() pass the decision to ngtcp2.
  static int h3StopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_read(of(user).conn_, id, code);
    return 0;
  }
  static int h3ResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    ngtcp2_conn_shutdown_stream_write(of(user).conn_, id, code);
    return 0;
  }
  static int h3Acked(nghttp3_conn*, std::int64_t id, std::uint64_t size, void* user, void*) {
    of(user).events_.answerAcknowledged(id, size);
    return 0;
  }
  // Fetches the next piece of an answer's body, at most 64 KiB, while write() is collecting stream
  // data.
  static nghttp3_ssize readBody(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t count,
                                std::uint32_t* flags, void* user, void*) {
    if (count == 0) return 0;
    QuicEvents::Piece piece = of(user).events_.answerBody(id, 64 * 1024);
    // Parks the stream until resumeAnswer(). answerBody() must set wait when it has nothing yet,
    // because the return of 0 below is meant for an empty last piece, which carries only the end
    // mark.
    if (piece.wait) return NGHTTP3_ERR_WOULDBLOCK;
    if (piece.last) *flags |= NGHTTP3_DATA_FLAG_EOF;
    if (piece.size == 0) return 0;
    // nghttp3 keeps this pointer and copies nothing. The bytes must stay in place until
    // answerAcknowledged() covers them, since lost packets are sent again from the same memory.
    vec[0].base = const_cast<std::uint8_t*>(piece.data);
    vec[0].len = piece.size;
    return 1;
  }

  QuicLimits limits_;
  QuicIdentity identity_;
  QuicEvents& events_;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t session_ = nullptr;
  // GnuTLS stores only a pointer to the credentials, so this share keeps them alive as long as the
  // session.
  std::shared_ptr<QuicCredentials> credentials_;
  // The TLS session keeps this member's address, and the member keeps this, so a Connection must
  // stay where it was created.
  ngtcp2_crypto_conn_ref connRef_{connOf, this};
  ngtcp2_connection_close_error closeError_;
  bool closeErrorSet_ = false;
  // The nghttp3 error behind a callback failure. ngtcp2 passes on only the general failure code,
  // so the detail waits here for outcomeOf().
  int h3Error_ = 0;
};

// GnuTLS calls this after reading the ClientHello, when the server name is known and before a
// certificate is needed. If the client sent no name, or one too long for the buffer, the lookup
// runs with an empty name. An error return fails the handshake.
int Connection::chooseCertificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Connection& c = *static_cast<Connection*>(ref->user_data);
  char name[256];
  std::size_t size = sizeof name;
  unsigned type = 0;
  std::string serverName;
  if (gnutls_server_name_get(session, name, &size, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
    serverName.assign(name, size);
  c.credentials_ = quicCredentialsFor(serverName);
  if (!c.credentials_) {
    logf("http3: not found any tls certificate for \"%s\"", serverName.c_str());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, c.credentials_->get());
}

// Builds the TLS session, then the settings and transport parameters, then the ngtcp2 connection
// that takes them. On false the object is partly built and fit only for destruction.
bool Connection::init(const Datagram& datagram, const PacketHeader& header, const std::string& id,
                      const std::optional<std::string>& originalId, Nanos now) {
  if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  if (gnutls_priority_set_direct(session_, kPriorities, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  // The session pointer must be the ngtcp2_crypto_conn_ref, not the Connection: ngtcp2's TLS
  // helper reads it in that form, and so does chooseCertificate().
  gnutls_session_set_ptr(session_, &connRef_);
  gnutls_handshake_set_post_client_hello_function(session_, chooseCertificate);
  // The protocol is mandatory, so a client that does not offer "h3" fails in the handshake instead
  // of reaching the HTTP/3 code.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);

  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = random;
  callbacks.get_new_connection_id = newConnectionId;
  callbacks.remove_connection_id = removeConnectionId;
  callbacks.handshake_completed = handshakeCompleted;
  callbacks.recv_stream_data = recvStreamData;
  callbacks.acked_stream_data_offset = ackedStreamData;
  callbacks.stream_close = streamClose;
  callbacks.stream_reset = streamReset;
  callbacks.stream_stop_sending = stopSending;
  callbacks.extend_max_remote_streams_bidi = extendMaxRemoteStreams;
  callbacks.extend_max_stream_data = extendMaxStreamData;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the times later passed to receive(), write() and expired().
  settings.initial_ts = now;
  settings.max_tx_udp_payload_size = kPacketSize;
  // Without path MTU discovery no packet outgrows kPacketSize, which is the space write() gives
  // each one.
  settings.no_pmtud = 1;
  // ngtcp2 counts in nanoseconds: 10000 ms becomes 10000 * 1000000 = 10000000000.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(limits_.handshake.count()) * NGTCP2_MILLISECONDS;
  // The windows stay as given: a body's credit grows only as it is consumed.
  settings.max_window = limits_.connectionWindow;
  settings.max_stream_window = limits_.streamWindow;
  if (originalId) settings.token = ngtcp2_vec{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(header.token.data())),
                                             header.token.size()};

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Remote" means streams the client opens. The window for bidirectional streams of our own keeps
  // its default, as the server opens none.
  params.initial_max_stream_data_bidi_remote = limits_.streamWindow;
  params.initial_max_stream_data_uni = limits_.streamWindow;
  params.initial_max_data = limits_.connectionWindow;
  params.initial_max_streams_bidi = limits_.maxStreams;
  // The peer's control stream and its two QPACK streams.
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(limits_.idle.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 7;
  params.stateless_reset_token_present = 1;
  // Covers the connection's first id; newConnectionId() supplies the tokens of later ones.
  auto reset = identity_.tokens->resetTokenFor(id);
  std::memcpy(params.stateless_reset_token, reset.data(), reset.size());
  // originalId is set when a Retry came first. The client now addresses the id the Retry gave it,
  // and its first choice is in originalId. It compares both with what it saw and gives up the
  // connection on a mismatch, so the two must not be swapped.
  if (originalId) {
    params.original_dcid = cidOf(*originalId);
    params.retry_scid = cidOf(header.destination);
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = cidOf(header.destination);
  }

  // The client's source id becomes the destination of our packets.
  ngtcp2_cid clientId = cidOf(header.source), ourId = cidOf(id);
  ngtcp2_path path = pathOf(datagram);
  if (ngtcp2_conn_server_new(&conn_, &clientId, &ourId, &path, header.version, &callbacks, &settings, &params, nullptr,
                             this) != 0)
    return false;
  // The TLS helper needs the session as soon as handshake data arrives, so this must precede the
  // first receive().
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

// Called from handshakeCompleted(), as opening streams needs the limits the client sent in its
// handshake.
bool Connection::startHttp3() {
  if (h3_) return true;
  nghttp3_callbacks callbacks{};
  callbacks.acked_stream_data = h3Acked;
  callbacks.stream_close = h3StreamClose;
  callbacks.recv_data = h3Data;
  callbacks.deferred_consume = h3DeferredConsume;
  callbacks.begin_headers = h3BeginHeaders;
  callbacks.recv_header = h3Header;
  callbacks.end_headers = h3EndHeaders;
  callbacks.stop_sending = h3StopSending;
  callbacks.end_stream = h3EndStream;
  callbacks.reset_stream = h3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // Announced to the client in SETTINGS as the largest header section this side accepts.
  settings.max_field_section_size = limits_.headLimit;
  // QPACK's dynamic table and the streams that may wait on it: small, so
  // that a peer cannot make a connection hold much.
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_encoder_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 16;
  if (nghttp3_conn_server_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this) != 0) return false;
  nghttp3_conn_set_max_client_streams_bidi(h3_, limits_.maxStreams);
  // HTTP/3 needs three one-way streams from the server: control, QPACK encoder and QPACK decoder.
  // A client that allows fewer makes this fail, and with it the connection.
  std::int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0)
    return false;
  return nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
}

// Fills out with packets until room, data or the congestion window runs out. Each round takes
// bytes from one stream and offers them to ngtcp2, which may want several rounds to fill one
// packet. On an error the batch keeps the packets finished so far beside the outcome.
QuicConnection::Batch Connection::write(std::uint8_t* out, std::size_t room, Nanos now) {
  Batch batch;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  std::size_t packets = 0;
  // A run of packets of one size (the last may be shorter), for one send:
  // one UDP datagram's worth at most, which is what the kernel segments.
  room = std::min(room, kPacketSize * kPacketsPerBatch);
  while (room - batch.size >= kPacketSize) {
    std::int64_t streamId = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize count = 0;
    // With no connection credit left nghttp3 is not asked, but the call below still runs with
    // stream -1, so acknowledgements, handshake data and window updates go out.
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &streamId, &fin, vec, 16);
      if (count < 0) {
        h3Error_ = static_cast<int>(count);
        batch.outcome = outcomeOf(NGTCP2_ERR_CALLBACK_FAILURE);
        return batch;
      }
    }
    // MORE lets ngtcp2 keep a packet open for data of further streams, so that small answers share
    // packets.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize accepted = -1;
    // The cast relies on both libraries' vec structs having the same layout, a base pointer and a
    // length.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, out + batch.size, kPacketSize, &accepted, flags,
                                               streamId, reinterpret_cast<const ngtcp2_vec*>(vec),
                                               static_cast<std::size_t>(count), now);
    if (n < 0) {
      // The stream has used up its own credit. Unless it is blocked, nghttp3 would offer the same
      // bytes each round and the loop would not end; extendMaxStreamData() releases it.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_, streamId);
        continue;
      }
      // The stream's sending side is already closed. nghttp3 must drop it for the same reason.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3_, streamId);
        continue;
      }
      // The bytes are in a packet that is not finished. batch.size stays as it is, so the next
      // round continues at the same place in out; the offset must advance, or nghttp3 would hand
      // over the same bytes twice.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (nghttp3_conn_add_write_offset(h3_, streamId, static_cast<std::size_t>(accepted)) != 0) {
          batch.outcome = outcomeOf(NGTCP2_ERR_CALLBACK_FAILURE);
          return batch;
        }
        continue;
      }
      batch.outcome = outcomeOf(static_cast<int>(n));
      return batch;
    }
    // accepted stays -1 when the packet took no stream data, and those bytes are offered again. 0
    // still counts, because an end mark without bytes must be reported too.
    if (accepted >= 0 && streamId >= 0 && nghttp3_conn_add_write_offset(h3_, streamId, static_cast<std::size_t>(accepted)) != 0) {
      batch.outcome = outcomeOf(NGTCP2_ERR_CALLBACK_FAILURE);
      return batch;
    }
    // Nothing is left to send, or congestion control or pacing holds it back.
    if (n == 0) break;
    // The first packet sets the segment size and the addresses. Packets of 1200, 1200 and 700
    // bytes give a segment of 1200 and a size of 3100, and the 700 ends the run.
    if (packets == 0) {
      batch.segment = static_cast<std::size_t>(n);
      setAddress(batch.to, ps.path.remote);
      setAddress(batch.from, ps.path.local);
    }
    batch.size += static_cast<std::size_t>(n);
    ++packets;
    // A shorter packet ends the run.
    if (static_cast<std::size_t>(n) < batch.segment) break;
  }
  // Called once after the whole run so that pacing spaces out the next one; expiry() takes it into
  // account.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return batch;
}

}  // namespace

// Checks that the datagram can start a connection, then builds it; null means it cannot or that
// the setup failed. The datagram's contents are not processed here, so it still has to go through
// receive().
std::unique_ptr<QuicConnection> QuicConnection::accept(const QuicLimits& limits, const QuicIdentity& identity,
                                                       QuicEvents& events, const Datagram& datagram,
                                                       const PacketHeader& header, const std::string& id,
                                                       const std::optional<std::string>& originalId, Nanos now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data, datagram.size) != 0) return nullptr;
  auto connection = std::make_unique<Connection>(limits, identity, events);
  if (!connection->init(datagram, header, id, originalId, now)) return nullptr;
  return connection;
}

// Sorts a datagram by its first packet, without decrypting anything. The ids and the token are
// views into data and last only as long as it does. If the packet cannot be read, the header keeps
// its defaults.
PacketHeader readPacketHeader(const std::uint8_t* data, std::size_t size) {
  PacketHeader header;
  // The library asserts on an empty datagram.
  if (size == 0) return header;
  ngtcp2_version_cid vc;
  // A short header does not state its id's length, so the ids this server issues must all be
  // kConnectionIdLength long to be found again.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kConnectionIdLength);
  // For an unsupported version the ids are decoded all the same, and writeVersionNegotiation()
  // needs them.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return header;
  header.version = vc.version;
  header.destination = viewOf(vc.dcid, vc.dcidlen);
  header.source = viewOf(vc.scid, vc.scidlen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    header.kind = PacketHeader::Kind::UnsupportedVersion;
    return header;
  }
  // The top bit marks a long header: 0xC3 & 0x80 is 0x80, so long; 0x43 & 0x80 is 0, so short.
  if (!(data[0] & 0x80)) {
    header.kind = PacketHeader::Kind::Short;
    return header;
  }
  // Stays for Handshake and 0-RTT packets, and for long headers that do not decode in full.
  header.kind = PacketHeader::Kind::OtherLong;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_pkt_decode_hd_long(&hd, data, size) >= 0 && hd.type == NGTCP2_PKT_INITIAL) {
    header.kind = PacketHeader::Kind::Initial;
    header.token = viewOf(hd.token.base, hd.token.len);
  }
  return header;
}

std::size_t writeVersionNegotiation(std::uint8_t* out, std::size_t room, const PacketHeader& header) {
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  // The bits of the first byte that the protocol leaves unused are filled at random.
  fillRandom(&unused, 1);
  // Its ids are the client's, the other way round.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      out, room, unused, reinterpret_cast<const std::uint8_t*>(header.source.data()), header.source.size(),
      reinterpret_cast<const std::uint8_t*>(header.destination.data()), header.destination.size(), versions, 1);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t writeRetry(std::uint8_t* out, std::size_t room, const PacketHeader& initial, std::string_view newId,
                       std::string_view token) {
  // The client will address its next Initial to newId, which init() then reports as retry_scid.
  // Its original destination id is not written in the packet; it goes into the integrity tag the
  // client checks.
  ngtcp2_cid dcid = cidOf(initial.source), scid = cidOf(newId), odcid = cidOf(initial.destination);
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(out, room, initial.version, &dcid, &scid, &odcid,
                                             reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t writeStatelessReset(std::uint8_t* out, std::size_t room, const std::array<std::uint8_t, 16>& token,
                                std::size_t answeredSize) {
  // RFC 9000, 10.3: at least 21 bytes (5 unpredictable, the first among
  // them, and the token), and smaller than what it answers.
  constexpr std::size_t kLeast = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (answeredSize <= kLeast) return 0;
  // Staying one byte below the answered packet keeps two endpoints from answering each other's
  // resets for ever. A 1200-byte packet gets 43 bytes, a 30-byte one 29, and one of 21 or fewer
  // nothing. At 43 the random part is 43 - 16 = 27 bytes, well within the array.
  std::size_t size = std::min({answeredSize - 1, room, std::size_t{43}});
  std::uint8_t random[64];
  std::size_t randomSize = size - NGTCP2_STATELESS_RESET_TOKENLEN;
  fillRandom(random, randomSize);
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, room, token.data(), random, randomSize);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace ostrivo::h3
