// One HTTP/3 connection's requests: the glue between the QUIC connection's
// events and the request steps that HTTP/1.1 and h2 use too. Only the
// layer's own files include it.
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/context.hpp"
#include "http/h3/quic.hpp"
#include "http/request_steps.hpp"
#include "http/router.hpp"
#include "net/connection_budget.hpp"
#include "net/transfer_meter.hpp"

namespace ostrivo::h3 {

class Http3Connection;

// What a connection needs from the loop that owns it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // False when the socket's buffer is full (what it did not take waits
  // there): the connection writes no more until whenWritable() calls.
  virtual bool send(const QuicConnection::Batch& batch, const std::uint8_t* data) = 0;
  virtual bool blocked() const = 0;
  virtual void whenWritable(std::function<void()> ready) = 0;
  virtual void idIssued(const std::string& id, Http3Connection& connection) = 0;
  virtual void idRetired(const std::string& id) = 0;
  virtual void handshakeDone(Http3Connection& connection) = 0;
  // The connection has ended: its ids go, and with them the loop's hold on it.
  virtual void ended(Http3Connection& connection) = 0;
};

struct Http3Limits {
  QuicLimits quic;
  std::uint64_t bodyLimit = kRequestBodyLimit;
  ClientPlaces client;
  // header, body and send as over TCP; idle ends streams of events that
  // have sent nothing for that long (QUIC's own idle limit ends the
  // connection).
  ConnectionTimeouts timeouts;
  // Request bodies and answers of all the connection's streams together.
  MinimumRate minimumRate;
};

class Http3Connection : public Connection, public QuicEvents, public std::enable_shared_from_this<Http3Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  Http3Connection(ConnectionHost& host, const Router& router, Http3Limits limits, std::string remote,
                  asio::any_io_executor executor);
  ~Http3Connection() override;

  // Takes the client's first Initial; false when it starts no connection.
  bool accept(const QuicIdentity& identity, const Datagram& datagram, const PacketHeader& header,
              const std::string& id, const std::optional<std::string>& originalId);
  // A datagram for this connection; its packets go out with flush().
  void receive(const Datagram& datagram);
  // Sends what waits and sets the timer by the connection's next expiry.
  void flush();
  // Ends the connection now with CONNECTION_CLOSE.
  void close(bool error = false);
  bool ended() const { return ended_; }
  bool handshakeComplete() const { return quic_ && quic_->handshakeComplete(); }
  const std::string& remote() const { return remote_; }
  const std::vector<std::string>& ids() const { return ids_; }
  // Another id the loop finds the connection by (the one the client chose
  // for its first Initials); it goes when the connection ends.
  void addAlias(const std::string& id) { ids_.push_back(id); }

  // The budget's ways to end it.
  void closeIfIdle() override;
  void evict() override;

  // QuicEvents.
  void connectionIdIssued(const std::string& id) override;
  void connectionIdRetired(const std::string& id) override;
  void handshakeDone() override;
  void requestStarted(StreamId id) override;
  void requestField(StreamId id, std::string_view name, std::string_view value) override;
  void requestHeadEnded(StreamId id, bool ended) override;
  void requestBody(StreamId id, const std::uint8_t* data, std::size_t size) override;
  void requestEnded(StreamId id) override;
  void streamAborted(StreamId id) override;
  void streamClosed(StreamId id) override;
  Piece answerBody(StreamId id, std::size_t room) override;
  void answerAcknowledged(StreamId id, std::uint64_t bytes) override;

 private:
  struct Stream;
  class EventStream;
  Stream* find(StreamId id);
  void startRequest(Stream& stream);
  void prepare(Stream& stream);
  void dispatchReady();
  void dispatch(Stream& stream);
  void endStreamedBody(Stream& stream, BodySink::End end);
  void respond(Stream& stream);
  void submitAnswer(Stream& stream, std::optional<AnswerFraming> framing = std::nullopt);
  void openEvents(Stream& stream);
  void queueEvent(StreamId id, std::string piece, bool end);
  void updateWaiting();
  void armTimer();
  void flushWhenWritable();
  void tick();
  void checkTimeLimits();
  void answerSlowBodies();
  void end();

  ConnectionHost& host_;
  const Router& router_;
  Http3Limits limits_;
  std::string remote_;
  asio::any_io_executor executor_;
  std::unique_ptr<QuicConnection> quic_;
  asio::steady_timer timer_;
  asio::steady_timer tick_;
  Clock::time_point bodyProgress_ = Clock::now(), sendProgress_ = Clock::now();
  Clock::time_point activity_ = Clock::now();  // a stream began or ended
  // The minimum rate: body bytes received, answer bytes the peer acknowledged.
  std::uint64_t bodyBytes_ = 0, answerBytes_ = 0;
  RunningTransferMeter bodyMeter_{limits_.minimumRate}, answerMeter_{limits_.minimumRate};
  Nanos timerAt_ = 0;
  std::map<StreamId, std::unique_ptr<Stream>> streams_;
  std::vector<StreamId> ready_;
  std::vector<std::string> ids_;  // issued and not retired
  std::size_t eventStreams_ = 0;
  bool waiting_ = true;
  bool goingAway_ = false, ended_ = false;
  bool inQuic_ = false;  // inside the QUIC connection's calls: no flush from here
  bool awaitingWritable_ = false;  // the loop's socket is full: flush() once it is not
};

}  // namespace ostrivo::h3
