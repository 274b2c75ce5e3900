/*
 * Plays the two ends of a TLS connection against each other: a TlsEngine as the server and an
 * OpenSSL client that reads and writes memory buffers, with the tests carrying the ciphertext
 * across by hand. That lets a test decide where a read ends, inside a record or after several.
 * Incoming bytes are copied into inboundSpace and reported with received before handshake, read or
 * shutdown is called again; outgoing bytes are fetched with takeOutput and acknowledged with
 * outputSent. The last test runs TlsStream over a loopback socket instead, against a blocking
 * client in a second thread.
 */
#include "net/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

namespace ostrivo {
namespace {

// A server context with a fresh self-signed P-256 certificate.
SSL_CTX* makeServerContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 numbers its versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // Signing comes after every field is set, because the signature covers them all; a later change
  // would make it invalid.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The context took its own references to the certificate and the key, so these calls drop only
  // the local ones. The caller owns the returned context and must free it.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A client in memory: its ciphertext goes to the engine in pieces of a
// chosen size, and the engine's comes back whole.
class MemoryClient {
 public:
  explicit MemoryClient(int maxVersion = TLS1_3_VERSION) : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // From here ssl_ owns both BIOs: it reads ciphertext from in_ and writes it to out_. The
    // destructor therefore frees neither of them itself, since SSL_free does.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~MemoryClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SSL* ssl() { return ssl_; }

  // Empties out_, so each call returns only what the client produced since the last one. The check
  // avoids a read of length zero.
  std::string takeCiphertext() {
    std::string bytes(BIO_pending(out_), '\0');
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  void give(std::string_view ciphertext) { BIO_write(in_, ciphertext.data(), static_cast<int>(ciphertext.size())); }

  // An empty memory BIO makes SSL_read return a negative value instead of blocking, which ends the
  // loop. A close or an error ends it the same way, so callers compare the text they got.
  std::string readAll() {
    std::string plain;
    char piece[4096];
    int n;
    while ((n = SSL_read(ssl_, piece, sizeof piece)) > 0) plain.append(piece, n);
    return plain;
  }
  // Each short text written here becomes a record of its own, which the test that counts five
  // records relies on.
  void write(std::string_view plain) { ASSERT_EQ(SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())), static_cast<int>(plain.size())); }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// Feeds ciphertext to the engine in pieces of `pieceSize` bytes.
void feed(TlsEngine& engine, std::string_view ciphertext, std::size_t pieceSize) {
  while (!ciphertext.empty()) {
    asio::mutable_buffer space = engine.inboundSpace();
    // The engine decides how much room it offers, so a large piece may be split over several
    // rounds. Nothing is decrypted here; that waits for the caller's next handshake or read.
    std::size_t n = std::min({pieceSize, space.size(), ciphertext.size()});
    std::memcpy(space.data(), ciphertext.data(), n);
    engine.received(n);
    ciphertext.remove_prefix(n);
  }
}

std::string takeOutput(TlsEngine& engine) {
  std::string out;
  while (engine.hasOutput()) {
    asio::const_buffer sent = engine.takeOutput();
    // The buffer belongs to the engine, so its bytes are copied before outputSent gives it back.
    // Output made while it was out shows up in hasOutput only then, hence the loop.
    out.append(static_cast<const char*>(sent.data()), sent.size());
    engine.outputSent();
  }
  return out;
}

// The handshake with the client's flights fed in pieces of pieceSize bytes.
void handshake(TlsEngine& engine, MemoryClient& client, std::size_t pieceSize) {
  bool serverDone = false;
  // The limit turns a stuck handshake into a test failure instead of an endless loop. Under TLS
  // 1.3 both sides normally finish in the second round; under TLS 1.2 the client needs a third, in
  // which it sends nothing and serverDone keeps its value from the second.
  for (int round = 0; round < 10; ++round) {
    int clientDone = SSL_do_handshake(client.ssl());
    std::string toServer = client.takeCiphertext();
    // The engine asks for more until a flight is whole, whatever its pieces.
    for (std::size_t at = 0; at < toServer.size(); at += pieceSize) {
      // Done may come only with the last piece of the client's final flight; bytes left over after
      // it would mean the engine finished early.
      ASSERT_FALSE(serverDone);
      std::string_view piece = std::string_view(toServer).substr(at, pieceSize);
      asio::mutable_buffer space = engine.inboundSpace();
      // Unlike feed, this loop hands over each piece whole, so the space offered must hold all of
      // it.
      ASSERT_GE(space.size(), piece.size());
      std::memcpy(space.data(), piece.data(), piece.size());
      engine.received(piece.size());
      TlsEngine::Result result = engine.handshake();
      ASSERT_NE(result.outcome, TlsEngine::Outcome::Failed) << result.error.message();
      serverDone = result.outcome == TlsEngine::Outcome::Done;
    }
    client.give(takeOutput(engine));
    if (clientDone == 1 && serverDone) return;
  }
  FAIL() << "the handshake did not finish";
}

// Record types and lengths of a run of TLS records.
std::vector<std::pair<int, std::size_t>> recordsOf(std::string_view ciphertext) {
  std::vector<std::pair<int, std::size_t>> records;
  while (ciphertext.size() >= 5) {
    // A record header is five bytes: the type, two of version and two of length, high byte first.
    // Length bytes 1 and 44 give 1 * 256 + 44 = 300.
    std::size_t length = (static_cast<unsigned char>(ciphertext[3]) << 8) | static_cast<unsigned char>(ciphertext[4]);
    records.emplace_back(static_cast<unsigned char>(ciphertext[0]), length);
    // A record cut off at the end is still listed with the length it declares; the minimum keeps
    // the removal within the bytes that are left.
    ciphertext.remove_prefix(std::min(ciphertext.size(), 5 + length));
  }
  return records;
}

// ctx must stay declared before engine, which is built from it. The destructor body runs before
// engine is destroyed, but an SSL object holds its own reference to its context.
struct Engine {
  SSL_CTX* ctx = makeServerContext();
  TlsEngine engine{ctx};
  ~Engine() { SSL_CTX_free(ctx); }
};

// Pieces of one byte split even the five-byte record header, while 1 << 20 delivers everything in
// one go. The plaintext must come out the same for each size and both protocol versions.
TEST(TlsEngine, RecordsCutAnywhereOrSeveralInOneReadGiveTheSameBytes) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{1} << 20}) {
      SCOPED_TRACE("TLS version " + std::to_string(version) + ", pieces of " + std::to_string(pieceSize));
      Engine e;
      MemoryClient client(version);
      handshake(e.engine, client, pieceSize);
      std::string sent;
      for (std::string_view piece : {"GET / HTTP/1.1\r\n", "Host: a\r\n\r\n", "GET /two HTTP/1.1\r\n\r\n"}) {
        client.write(piece);
        sent += piece;
      }
      std::string ciphertext = client.takeCiphertext();
      std::string got;
      std::size_t at = 0;
      // Read in small portions: what one record holds beyond them waits in
      // the engine, and says so.
      while (got.size() < sent.size()) {
        // Smaller than any of the three texts: the first has 16 bytes, so it takes at least four
        // reads to get it out.
        char into[5];
        TlsEngine::Result r = e.engine.read(asio::buffer(into));
        if (r.outcome == TlsEngine::Outcome::NeedInput) {
          // Once all ciphertext is delivered, a further NeedInput means the engine lost something;
          // without this check the loop would go on with empty pieces.
          ASSERT_LT(at, ciphertext.size()) << "asks for more than was sent";
          std::string_view piece = std::string_view(ciphertext).substr(at, pieceSize);
          asio::mutable_buffer space = e.engine.inboundSpace();
          std::memcpy(space.data(), piece.data(), piece.size());
          e.engine.received(piece.size());
          at += piece.size();
          continue;
        }
        ASSERT_EQ(r.outcome, TlsEngine::Outcome::Done) << r.error.message();
        got.append(into, r.bytes);
        // All ciphertext is in but plaintext is still missing, so the rest must be inside the
        // engine. It has to say so, because no further socket read would announce it.
        if (got.size() < sent.size() && at == ciphertext.size()) {
          EXPECT_TRUE(e.engine.hasBufferedInput());
        }
      }
      EXPECT_EQ(got, sent);
      EXPECT_FALSE(e.engine.hasBufferedInput());
    }
  }
}

TEST(TlsEngine, RecordsThatCameTogetherAreReadTogether) {
  Engine e;
  MemoryClient client;
  handshake(e.engine, client, 1 << 20);
  std::string sent;
  for (int i = 0; i < 5; ++i) {
    std::string record = "request " + std::to_string(i) + ";";
    client.write(record);
    sent += record;
  }
  std::string ciphertext = client.takeCiphertext();
  // The last record has a 5-byte header, 10 bytes of text, a type byte and a 16-byte tag, 32 bytes
  // in all. Holding back 10 leaves 22 of them: its length is known, but it cannot be decrypted
  // yet.
  ASSERT_EQ(recordsOf(ciphertext).size(), 5u);
  // All but the last half record: one read gives the whole records.
  feed(e.engine, std::string_view(ciphertext).substr(0, ciphertext.size() - 10), 1 << 20);
  char into[1000];
  TlsEngine::Result r = e.engine.read(asio::buffer(into));
  ASSERT_EQ(r.outcome, TlsEngine::Outcome::Done);
  std::string lastRecord = "request 4;";
  EXPECT_EQ(std::string_view(into, r.bytes), sent.substr(0, sent.size() - lastRecord.size()));
  // A partial record is no error and yields no bytes; it stays in the engine until the other ten
  // arrive.
  EXPECT_EQ(e.engine.read(asio::buffer(into)).outcome, TlsEngine::Outcome::NeedInput);
  feed(e.engine, std::string_view(ciphertext).substr(ciphertext.size() - 10), 1 << 20);
  r = e.engine.read(asio::buffer(into));
  ASSERT_EQ(r.outcome, TlsEngine::Outcome::Done);
  EXPECT_EQ(std::string_view(into, r.bytes), lastRecord);
}

TEST(TlsEngine, AWriteGoesOutAsFewRecordsInOneOutput) {
  Engine e;
  MemoryClient client;
  handshake(e.engine, client, 1 << 20);
  std::string head(300, 'h'), smallBody(4000, 's'), largeBody(40000, 'L'), huge(TlsEngine::kMostPerWrite + 5000, 'x');
  struct Case {
    const char* what;
    std::vector<std::string*> pieces;
    // Bytes a single write call accepts, which can be fewer than it was offered.
    std::size_t expectTaken;
    // A record carries at most 16384 bytes of plaintext, so 40000 bytes need three: 16384, 16384
    // and 7232.
    std::size_t expectRecords;
  } cases[] = {
      {"a head and a small body make one record", {&head, &smallBody}, 4300, 1},
      {"a large body: the head alone, then full records", {&head, &largeBody}, 40300, 1 + 3},
      {"one piece beyond the most of one write", {&huge}, TlsEngine::kMostPerWrite, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<asio::const_buffer> pieces;
    std::string expected;
    for (std::string* piece : c.pieces) {
      pieces.push_back(asio::buffer(*piece));
      expected += *piece;
    }
    TlsEngine::Result r = e.engine.write(pieces.data(), pieces.size());
    ASSERT_EQ(r.outcome, TlsEngine::Outcome::Done);
    // The count tells the caller where to resume. In the last case the 5000 bytes beyond the limit
    // are not taken, and the test does not offer them again.
    EXPECT_EQ(r.bytes, c.expectTaken);
    ASSERT_TRUE(e.engine.hasOutput());
    asio::const_buffer out = e.engine.takeOutput();
    std::string ciphertext(static_cast<const char*>(out.data()), out.size());
    // Made meanwhile: waits for the send in flight.
    EXPECT_FALSE(e.engine.hasOutput());
    e.engine.outputSent();
    auto records = recordsOf(ciphertext);
    EXPECT_EQ(records.size(), c.expectRecords);
    for (auto [type, length] : records) {
      EXPECT_EQ(type, 23);
    }
    // Records are numbered implicitly in their encryption, so the client must get every case's
    // output, in order, or it could not decrypt the next one.
    client.give(ciphertext);
    EXPECT_EQ(client.readAll(), expected.substr(0, c.expectTaken));
  }
}

TEST(TlsEngine, TheEndOfTheBytesIsAnErrorUnlessThePeerSaidGoodbye) {
  Engine e;
  MemoryClient client;
  handshake(e.engine, client, 1 << 20);
  // Without a close_notify from the peer, the end of the socket's bytes cannot be told from a
  // connection cut short.
  EXPECT_EQ(e.engine.endOfStream(), beast::error_code(asio::ssl::error::stream_truncated));
  // The buffers of an idle connection go back; it goes on as before.
  e.engine.releaseIdleBuffers();
  client.write("last");
  // Adds the client's close_notify behind the text, so one feed delivers both.
  SSL_shutdown(client.ssl());
  feed(e.engine, client.takeCiphertext(), 1 << 20);
  char into[16];
  TlsEngine::Result r = e.engine.read(asio::buffer(into));
  ASSERT_EQ(r.outcome, TlsEngine::Outcome::Done);
  EXPECT_EQ(std::string_view(into, r.bytes), "last");
  // The goodbye came with the last bytes: it waits to be read, though the
  // socket may stay quiet.
  EXPECT_TRUE(e.engine.hasBufferedInput());
  // The first read returned the text alone although its buffer had room left. The goodbye is
  // reported by this one, as Failed with eof, and from then on endOfStream gives eof as well.
  r = e.engine.read(asio::buffer(into));
  EXPECT_EQ(r.outcome, TlsEngine::Outcome::Failed);
  EXPECT_EQ(r.error, beast::error_code(asio::error::eof));
  EXPECT_EQ(e.engine.endOfStream(), beast::error_code(asio::error::eof));
}

TEST(TlsEngine, ShutdownSendsCloseNotifyAndWaitsForThePeers) {
  Engine e;
  MemoryClient client;
  handshake(e.engine, client, 1 << 20);
  TlsEngine::Result r = e.engine.shutdown();
  // The engine's own close_notify is ready to send, but shutdown is not done until the peer's has
  // arrived; the second call below finds it.
  EXPECT_EQ(r.outcome, TlsEngine::Outcome::NeedInput);
  client.give(takeOutput(e.engine));
  char into[4];
  // Zero together with SSL_ERROR_ZERO_RETURN means that the client saw a proper close_notify and
  // not a broken connection.
  EXPECT_EQ(SSL_read(client.ssl(), into, sizeof into), 0);
  EXPECT_EQ(SSL_get_error(client.ssl(), 0), SSL_ERROR_ZERO_RETURN);
  SSL_shutdown(client.ssl());
  feed(e.engine, client.takeCiphertext(), 1 << 20);
  EXPECT_EQ(e.engine.shutdown().outcome, TlsEngine::Outcome::Done);
}

TEST(TlsEngine, AFailedHandshakeIsAnErrorOfTheTlsLayer) {
  {
    SCOPED_TRACE("bytes that are no TLS at all");
    Engine e;
    feed(e.engine, std::string(64, 'G'), 64);
    TlsEngine::Result r = e.engine.handshake();
    EXPECT_EQ(r.outcome, TlsEngine::Outcome::Failed);
    EXPECT_EQ(r.error.category(), asio::error::get_ssl_category());
  }
  {
    SCOPED_TRACE("a client with no suite in common gets an alert");
    Engine e;
    SSL_CTX_set_ciphersuites(e.ctx, "TLS_AES_128_GCM_SHA256");
    // An SSL object copies the suites when it is created, and the engine already exists, so
    // changing the context alone would not reach it.
    SSL_set_ciphersuites(e.engine.ssl(), "TLS_AES_128_GCM_SHA256");
    MemoryClient client;
    // These suite lists apply to TLS 1.3 only. Without the minimum the two sides could still agree
    // on TLS 1.2 and its separate suites.
    SSL_set_min_proto_version(client.ssl(), TLS1_3_VERSION);
    SSL_set_ciphersuites(client.ssl(), "TLS_CHACHA20_POLY1305_SHA256");
    SSL_do_handshake(client.ssl());
    feed(e.engine, client.takeCiphertext(), 1 << 20);
    TlsEngine::Result r = e.engine.handshake();
    EXPECT_EQ(r.outcome, TlsEngine::Outcome::Failed);
    EXPECT_EQ(r.error.category(), asio::error::get_ssl_category());
    // The output stays available after a failure, so that the peer can be told why. No keys were
    // agreed yet, so the alert's type is readable.
    auto records = recordsOf(takeOutput(e.engine));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, 21);  // an alert
  }
}

// The stream's operations over a real socket: an echo of what a blocking
// OpenSSL client sends, then both goodbyes.
TEST(TlsStream, HandshakeEchoAndShutdownOverASocket) {
  SSL_CTX* serverCtx = makeServerContext();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the system choose a free one. The acceptor is already listening, so the client may
  // connect before async_accept is called.
  unsigned short port = acceptor.local_endpoint().port();
  std::string payload(100000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

  std::string clientGot;
  // SSL_shutdown never returns -2, so this value shows that the client did not get that far. The
  // thread writes both results, and they are read only after join.
  int clientShutdown = -2;
  std::thread client([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    asio::io_context clientIo;
    tcp::socket socket(clientIo);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, socket.native_handle());
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, payload.data(), static_cast<int>(payload.size())) > 0) {
      char piece[16384];
      while (clientGot.size() < payload.size()) {
        int n = SSL_read(ssl, piece, sizeof piece);
        if (n <= 0) break;
        clientGot.append(piece, n);
      }
      clientShutdown = SSL_shutdown(ssl);
      // The first call returns 0 when the client's close_notify is out but the server's has not
      // been seen; the second waits for it and returns 1.
      if (clientShutdown == 0) clientShutdown = SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });

  // shutdownError starts as an error, so the test also fails if the shutdown handler never runs.
  beast::error_code handshakeError, shutdownError(asio::error::would_block);
  std::string serverGot;
  std::optional<TlsStream> stream;
  std::array<char, 3000> piece;
  // Each completion starts the next read, so one read at a time uses piece. It is smaller than a
  // full record, so the stream must also hand out leftovers for which the socket has no new bytes.
  std::function<void()> readMore = [&] {
    stream->async_read_some(asio::buffer(piece), [&](beast::error_code ec, std::size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      serverGot.append(piece.data(), n);
      if (serverGot.size() < payload.size()) return readMore();
      asio::async_write(*stream, asio::buffer(serverGot), [&](beast::error_code ec, std::size_t n) {
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, payload.size());
        stream->async_shutdown([&](beast::error_code ec) { shutdownError = ec; });
      });
    });
  };
  acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
    ASSERT_FALSE(ec);
    stream.emplace(std::move(socket), serverCtx);
    // A stalled peer then ends the pending operation with an error, and io.run can return.
    stream->next_layer().expires_after(std::chrono::seconds(20));
    stream->async_handshake([&](beast::error_code ec) {
      handshakeError = ec;
      if (!ec) readMore();
    });
  });
  io.run();
  client.join();
  EXPECT_FALSE(handshakeError) << handshakeError.message();
  EXPECT_EQ(serverGot, payload);
  EXPECT_EQ(clientGot, payload);
  EXPECT_EQ(clientShutdown, 1);
  EXPECT_FALSE(shutdownError) << shutdownError.message();
  // Destroys the stream before this test drops its reference to the context.
  stream.reset();
  SSL_CTX_free(serverCtx);
}

}  // namespace
}  // namespace ostrivo
