// QUIC (RFC 9000) and HTTP/3 (RFC 9114) of one server-side connection, in
// this server's own terms. The libraries behind it (ngtcp2 with its GnuTLS
// helper, nghttp3) are named in quic.cpp alone, so that a move to another
// version of them touches that one file.
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/quic_certificates.hpp"
#include "net/quic_ids.hpp"
#include "net/udp_listener.hpp"

namespace ostrivo::h3 {

using StreamId = std::int64_t;
// Nanoseconds of the steady clock, as the connection's timers count.
using Nanos = std::uint64_t;
Nanos nowNanos();

// Packets are kept at a size every path carries.
constexpr std::size_t kPacketSize = 1452;
// Packets in one segmented send: together within a UDP datagram's 64 KiB.
constexpr std::size_t kPacketsPerBatch = 65507 / kPacketSize;

// What the first bytes of a datagram say, before any connection sees it.
struct PacketHeader {
  enum class Kind { Short, Initial, OtherLong, UnsupportedVersion, Invalid } kind = Kind::Invalid;
  std::uint32_t version = 0;
  std::string_view destination, source;  // connection ids (into the datagram)
  std::string_view token;                // of an Initial
};
PacketHeader readPacketHeader(const std::uint8_t* data, std::size_t size);

// Packets written without a connection, into `out`; their size, 0 when
// none can be written.
std::size_t writeVersionNegotiation(std::uint8_t* out, std::size_t room, const PacketHeader& header);
std::size_t writeRetry(std::uint8_t* out, std::size_t room, const PacketHeader& initial, std::string_view newId,
                       std::string_view token);
// Smaller than the packet it answers, so that resets cannot loop.
std::size_t writeStatelessReset(std::uint8_t* out, std::size_t room, const std::array<std::uint8_t, 16>& token,
                                std::size_t answeredSize);

// HTTP/3 application error codes the server sends.
enum class StreamError { NoError, Cancelled, InternalError, ExcessiveLoad, RequestRejected };

// What a connection reports, from inside receive() and write().
class QuicEvents {
 public:
  virtual ~QuicEvents() = default;
  virtual void connectionIdIssued(const std::string& id) = 0;
  virtual void connectionIdRetired(const std::string& id) = 0;
  virtual void handshakeDone() = 0;
  virtual void requestStarted(StreamId id) = 0;
  virtual void requestField(StreamId id, std::string_view name, std::string_view value) = 0;
  // The head is complete; `ended`: no body follows.
  virtual void requestHeadEnded(StreamId id, bool ended) = 0;
  // Body bytes; the peer gets credit for them once consumed() says so.
  virtual void requestBody(StreamId id, const std::uint8_t* data, std::size_t size) = 0;
  virtual void requestEnded(StreamId id) = 0;
  // The peer reset its side of the stream. (One that asks us to stop
  // sending has our side reset by the library, and the stream closes.)
  virtual void streamAborted(StreamId id) = 0;
  virtual void streamClosed(StreamId id) = 0;
  // The next piece of an answer's body, at most `room` bytes. The bytes must
  // stay where they are until answerAcknowledged() has passed them.
  struct Piece {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool last = false;  // the body ends with this piece
    bool wait = false;  // nothing yet: resumeAnswer() when there is
  };
  virtual Piece answerBody(StreamId id, std::size_t room) = 0;
  virtual void answerAcknowledged(StreamId id, std::uint64_t bytes) = 0;
};

struct QuicLimits {
  std::uint64_t maxStreams = 100;       // requests at once
  std::size_t headLimit = 64 * 1024;    // a request head's decoded fields
  std::chrono::milliseconds idle{75000};
  std::chrono::milliseconds handshake{10000};
  // Credit for request bodies: per stream, and for the connection.
  std::uint64_t streamWindow = 256 * 1024;
  std::uint64_t connectionWindow = 4 * 1024 * 1024;
};

// Who the connection is on this server.
struct QuicIdentity {
  std::size_t loop = 0;                // whose ids it issues
  const QuicTokens* tokens = nullptr;  // their reset tokens
};

class QuicConnection {
 public:
  virtual ~QuicConnection() = default;

  // A connection for a client's first Initial (header read by
  // readPacketHeader), with `id` as the server's first connection id;
  // `originalId` when the Initial came after our Retry (the id the client
  // first chose). Null when the datagram starts no connection.
  static std::unique_ptr<QuicConnection> accept(const QuicLimits& limits, const QuicIdentity& identity,
                                                QuicEvents& events, const Datagram& datagram,
                                                const PacketHeader& header, const std::string& id,
                                                const std::optional<std::string>& originalId, Nanos now);

  enum class Outcome { Ok, Close, Drop };
  // Close: the connection must end with CONNECTION_CLOSE (writeClose);
  // Drop: it ends without a word (the peer closed, or idle).
  virtual Outcome receive(const Datagram& datagram, Nanos now) = 0;
  // Packets ready to go: `size` bytes in `out`, each packet `segment` bytes
  // (the last perhaps shorter), for `to`, from the local address `from`
  // (the one the path's datagrams came to). 0 when nothing waits.
  struct Batch {
    std::size_t size = 0, segment = 0;
    UdpAddress to, from;
    Outcome outcome = Outcome::Ok;
  };
  virtual Batch write(std::uint8_t* out, std::size_t room, Nanos now) = 0;
  virtual Nanos expiry() const = 0;
  virtual Outcome expired(Nanos now) = 0;
  // CONNECTION_CLOSE (H3_NO_ERROR, or a protocol error); its size.
  virtual Batch writeClose(std::uint8_t* out, std::size_t room, Nanos now, bool error) = 0;

  virtual bool handshakeComplete() const = 0;
  // Graceful end: GOAWAY, no new requests.
  virtual void goAway() = 0;

  // An answer's head; with `body` its bytes come from answerBody().
  virtual bool submitAnswer(StreamId id, const std::vector<std::pair<std::string_view, std::string_view>>& fields,
                            bool body) = 0;
  virtual void resumeAnswer(StreamId id) = 0;
  // Body bytes the request's consumer has taken: the peer may send as many more.
  virtual void consumed(StreamId id, std::size_t bytes) = 0;
  // Ends both sides of the stream.
  virtual void resetStream(StreamId id, StreamError error) = 0;
  // The rest of the request's body is not wanted (answered early).
  virtual void stopReading(StreamId id) = 0;
};

}  // namespace ostrivo::h3
