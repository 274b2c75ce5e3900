// The TLS layer's buffering without sockets. The first byte chooses:
// - even: the input is a client's first flight, cut in pieces whose sizes a
//   seed from the input chooses, fed to the server's handshake one by one;
// - odd: after a real handshake with a client in memory, the input is what
//   that client sends, in records of the sizes the input chooses; their
//   ciphertext reaches the server cut where the seed says, and the server
//   reads it in portions the seed chooses. What it reads must be exactly
//   what was sent, in order.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "net/tls_stream.hpp"

using namespace ostrivo;

namespace {

SSL_CTX* serverContext() {
  static SSL_CTX* const ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, cert);
    SSL_CTX_use_PrivateKey(c, key);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

SSL_CTX* clientContext() {
  static SSL_CTX* const ctx = SSL_CTX_new(TLS_client_method());
  return ctx;
}

// Gives the engine up to `size` bytes of `bytes`; returns how many it took.
std::size_t give(TlsEngine& engine, std::string_view bytes, std::size_t size) {
  asio::mutable_buffer space = engine.inboundSpace();
  std::size_t n = std::min({size, bytes.size(), space.size()});
  std::memcpy(space.data(), bytes.data(), n);
  engine.received(n);
  return n;
}

std::string output(TlsEngine& engine) {
  std::string out;
  while (engine.hasOutput()) {
    asio::const_buffer sent = engine.takeOutput();
    out.append(static_cast<const char*>(sent.data()), sent.size());
    engine.outputSent();
  }
  return out;
}

std::string pendingOf(BIO* bio) {
  std::string bytes(BIO_pending(bio), '\0');
  if (!bytes.empty()) BIO_read(bio, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// Sizes from 1 to most, in an order the seed chooses.
struct Cuts {
  std::uint32_t state;
  std::size_t next(std::size_t most) {
    state = state * 1664525u + 1013904223u;
    return 1 + (state >> 8) % most;
  }
};

void handshakeFlight(FuzzedDataProvider& input) {
  TlsEngine engine(serverContext());
  Cuts cuts{input.ConsumeIntegral<std::uint32_t>()};
  std::string flight = input.ConsumeRemainingBytesAsString();
  std::string_view rest(flight);
  while (!rest.empty()) {
    rest.remove_prefix(give(engine, rest, cuts.next(600)));
    TlsEngine::Result r = engine.handshake();
    output(engine);
    if (r.outcome != TlsEngine::Outcome::NeedInput) return;
  }
}

void recordsAfterHandshake(FuzzedDataProvider& input) {
  TlsEngine engine(serverContext());
  Cuts cuts{input.ConsumeIntegral<std::uint32_t>()};
  SSL* client = SSL_new(clientContext());
  BIO* toClient = BIO_new(BIO_s_mem());
  BIO* fromClient = BIO_new(BIO_s_mem());
  SSL_set_bio(client, toClient, fromClient);
  SSL_set_connect_state(client);
  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 6 && !(clientDone && serverDone); ++round) {
    clientDone = SSL_do_handshake(client) == 1;
    std::string flight = pendingOf(fromClient);
    for (std::string_view rest(flight); !rest.empty();) {
      rest.remove_prefix(give(engine, rest, rest.size()));
      serverDone = engine.handshake().outcome == TlsEngine::Outcome::Done;
    }
    std::string back = output(engine);
    BIO_write(toClient, back.data(), static_cast<int>(back.size()));
  }
  if (!clientDone || !serverDone) std::abort();

  std::string sent, ciphertext;
  while (input.remaining_bytes() > 2) {
    std::string record = input.ConsumeRandomLengthString(20000);
    if (record.empty()) continue;
    if (SSL_write(client, record.data(), static_cast<int>(record.size())) <= 0) std::abort();
    sent += record;
  }
  ciphertext = pendingOf(fromClient);
  std::string got;
  std::string_view rest(ciphertext);
  while (got.size() < sent.size()) {
    char into[4096];
    TlsEngine::Result r = engine.read(asio::buffer(into, cuts.next(sizeof into)));
    if (r.outcome == TlsEngine::Outcome::NeedInput) {
      if (rest.empty()) std::abort();  // asks for more than was sent
      rest.remove_prefix(give(engine, rest, cuts.next(5000)));
      continue;
    }
    if (r.outcome != TlsEngine::Outcome::Done) std::abort();
    got.append(into, r.bytes);
  }
  if (got != sent || !rest.empty() || engine.hasBufferedInput()) std::abort();
  SSL_free(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeIntegral<std::uint8_t>() % 2 == 0) handshakeFlight(input);
  else recordsAfterHandshake(input);
  return 0;
}
