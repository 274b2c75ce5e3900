/*
 * Parses a PROXY protocol header from the bytes read so far and drives that parsing from
 * asynchronous socket reads. The parser keeps no state: given too few bytes, it answers with the
 * total it needs, and the reader grows its buffer to that total and parses again from the start.
 * Asking for no more than the header must still hold leaves the TLS or HTTP bytes behind it in the
 * socket. A deadline timer runs beside the reads, and a shared flag lets just one of them end the
 * exchange.
 */
#include "net/proxy_protocol.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "net/address_ranges.hpp"

namespace ostrivo {

namespace {

// The length is spelled out because the signature holds a zero byte, at which a plain C string
// would end after 4 of the 12 characters.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::string_view kV1Start = "PROXY ";
// The longest v1 line, with its CRLF.
constexpr std::size_t kV1Longest = 107;
// A v2 header's addresses and extensions, at most: a balancer's extensions
// (unique id, TLS details) fit many times over.
constexpr std::size_t kV2LongestRest = 4096;

ProxyHeader invalid(std::string why) { return {ProxyHeader::State::Invalid, 0, {}, std::move(why)}; }
ProxyHeader needs(std::size_t bytes) { return {ProxyHeader::State::Incomplete, bytes, {}, {}}; }

std::string addressText(const unsigned char* bytes, bool v6) {
  if (!v6) {
    asio::ip::address_v4::bytes_type raw;
    std::copy(bytes, bytes + raw.size(), raw.begin());
    return asio::ip::address_v4(raw).to_string();
  }
  asio::ip::address_v6::bytes_type raw;
  std::copy(bytes, bytes + raw.size(), raw.begin());
  auto address = asio::ip::address_v6(raw);
  // An IPv4 client written as a mapped IPv6 address gets its dotted form, the same text the IPv4
  // family gives.
  if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address).to_string();
  return address.to_string();
}

ProxyHeader parseV2(std::string_view bytes) {
  if (bytes.size() < 16) return needs(16);
  if (bytes.substr(0, 12) != kV2Signature) return invalid("not a PROXY protocol header");
  auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (at(12) >> 4 != 2) return invalid("PROXY protocol version " + std::to_string(at(12) >> 4) + " is not 2");
  unsigned command = at(12) & 0x0f;
  if (command > 1) return invalid("unknown PROXY protocol command " + std::to_string(command));
  // Big-endian length of what follows the 16 fixed bytes: 0x00 and 0x0c give 12, so the whole
  // header is 28. The cap is checked before more is asked for, which holds the read buffer to 4112
  // bytes.
  std::size_t rest = static_cast<std::size_t>(at(14)) << 8 | at(15);
  if (rest > kV2LongestRest) return invalid("PROXY protocol header of " + std::to_string(rest) + " bytes");
  if (bytes.size() < 16 + rest) return needs(16 + rest);
  ProxyHeader header{ProxyHeader::State::Complete, 16 + rest, {}, {}};
  if (command == 0) return header;  // LOCAL: the balancer's own connection
  unsigned family = at(13) >> 4;
  auto addresses = reinterpret_cast<const unsigned char*>(bytes.data() + 16);
  if (family == 1) {
    // Two 4-byte addresses and two 2-byte ports make 12 (for IPv6, twice 16 plus 4 make 36). The
    // source comes first and is the one part used; extensions behind are skipped but counted in
    // the length.
    if (rest < 12) return invalid("PROXY protocol IPv4 addresses cut short");
    header.client = addressText(addresses, false);
  } else if (family == 2) {
    if (rest < 36) return invalid("PROXY protocol IPv6 addresses cut short");
    header.client = addressText(addresses, true);
  } else if (family > 3) {
    return invalid("unknown PROXY protocol address family " + std::to_string(family));
  }
  return header;  // UNSPEC and UNIX name no address
}

ProxyHeader parseV1(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() >= kV1Longest) return invalid("PROXY protocol line longer than 107 bytes");
    // The line's length is unknown until its CRLF, so it grows one byte at a time: a larger step
    // could swallow the first bytes of TLS or HTTP.
    return needs(bytes.size() + 1);
  }
  if (end + 2 > kV1Longest) return invalid("PROXY protocol line longer than 107 bytes");
  std::vector<std::string_view> fields;
  std::string_view line = bytes.substr(0, end);
  // Empty fields are kept, so a doubled or trailing space in a TCP4 or TCP6 line raises the count
  // and fails the check for six.
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t space = line.find(' ', at);
    fields.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  ProxyHeader header{ProxyHeader::State::Complete, end + 2, {}, {}};
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") return header;
  if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6"))
    return invalid("malformed PROXY protocol line");
  beast::error_code sourceError, targetError;
  auto source = asio::ip::make_address(std::string(fields[2]), sourceError);
  auto target = asio::ip::make_address(std::string(fields[3]), targetError);
  bool v4 = fields[1] == "TCP4";
  if (sourceError || targetError || source.is_v4() != v4 || target.is_v4() != v4 || !parseDecimal<unsigned>(fields[4], 0, 65535) ||
      !parseDecimal<unsigned>(fields[5], 0, 65535))
    return invalid("malformed PROXY protocol line");
  header.client = parsePeerAddress(fields[2])->to_string();
  return header;
}

class ProxyHeaderRead : public std::enable_shared_from_this<ProxyHeaderRead> {
 public:
  ProxyHeaderRead(tcp::socket socket, std::string peer, std::function<void(tcp::socket, std::string)> serve)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), peer_(std::move(peer)), serve_(std::move(serve)) {}

  void start(std::chrono::milliseconds deadline) {
    timer_.expires_after(deadline);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancelled wait arrives with an error; `done_` covers an expiry already queued when the
      // header completed, which cancel cannot recall.
      if (ec || self->done_) return;
      self->fail("no PROXY protocol header in time");
    });
    readTo(8);  // both versions' starts tell them apart
  }

 private:
  // `total` must exceed what is held, as each Incomplete answer does; otherwise the read would
  // finish at once and judge the same bytes again and again.
  void readTo(std::size_t total) {
    std::size_t have = bytes_.size();
    bytes_.resize(total);
    asio::async_read(socket_, asio::buffer(bytes_.data() + have, total - have),
                     [self = shared_from_this(), have, total](beast::error_code ec, std::size_t) {
                       // The deadline's close aborts this read, which must not log a second
                       // failure.
                       if (self->done_) return;
                       if (ec) return self->fail("the connection ended before its PROXY protocol header");
                       self->judge();
                     });
  }

  void judge() {
    std::string_view bytes(bytes_.data(), bytes_.size());
    ProxyHeader header = parseProxyHeader(bytes);
    if (header.state == ProxyHeader::State::Incomplete) return readTo(header.length);
    if (header.state == ProxyHeader::State::Invalid) return fail(header.error);
    done_ = true;
    timer_.cancel();
    serve_(std::move(socket_), header.client.empty() ? peer_ : header.client);
  }

  void fail(const std::string& why) {
    done_ = true;
    timer_.cancel();
    logLine("proxy_protocol: " + peer_ + ": " + why + "; connection closed");
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // Declared before `timer_`, which takes its executor from it.
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string peer_;
  std::function<void(tcp::socket, std::string)> serve_;
  std::vector<char> bytes_;
  bool done_ = false;
};

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
  std::size_t start = std::min(bytes.size(), std::size_t{8});
  // Short input is compared as far as it goes: empty input fits the v2 start and asks for 8 bytes,
  // a lone "P" asks for 6.
  if (bytes.substr(0, start) == kV2Signature.substr(0, start)) return bytes.size() < 8 ? needs(8) : parseV2(bytes);
  if (bytes.substr(0, std::min(start, kV1Start.size())) == kV1Start.substr(0, std::min(start, kV1Start.size())))
    return bytes.size() < kV1Start.size() ? needs(kV1Start.size()) : parseV1(bytes);
  return invalid("not a PROXY protocol header");
}

void readProxyHeader(tcp::socket socket, std::string peer, std::chrono::milliseconds deadline,
                     std::function<void(tcp::socket, std::string)> serve) {
  std::make_shared<ProxyHeaderRead>(std::move(socket), std::move(peer), std::move(serve))->start(deadline);
}

}  // namespace ostrivo
