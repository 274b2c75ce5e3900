/*
 * Reads the `http` and `https` listen settings into an address and a port, writes them back as
 * text, and declares the rows of the transport's settings. One parser, readListen, serves both the
 * reading of the file and the check attached to the two rows, so both accept the same forms. The
 * other address rows get checks that wrap the parsers of ranges and listen addresses.
 */
#include "net/settings.hpp"

#include "net/listen_address.hpp"
#include "net/address_ranges.hpp"

#include <algorithm>
#include <tuple>

#include "base/strings.hpp"

namespace ostrivo {

namespace {

// "8080", "address:port" or "[IPv6 address]:port" into the fields.
bool readListen(const std::string& text, std::string& address, long long& port) {
  // "8080" gives an empty address, which stands for every address, and port 8080. The outputs are
  // written only on success, so a refused value leaves them as they were.
  if (auto bare = parseDecimal<long long>(text, 1, 65535)) {
    address.clear();
    port = *bare;
    return true;
  }
  // ":8080" is the status page's form for every address; here a bare port says it.
  if (text.empty() || text.front() == ':') return false;
  // An IPv6 address goes in brackets: in "::1:8080" the port is a guess.
  if (text.front() != '[' && std::count(text.begin(), text.end(), ':') > 1) return false;
  auto endpoint = parseListenAddress(text);
  if (!endpoint) return false;
  // Kept without brackets: "[::1]:8080" is stored as "::1" and 8080, and shown() puts the brackets
  // back.
  address = endpoint->address().to_string();
  port = endpoint->port();
  return true;
}

bool isListenSetting(const std::string& text) {
  std::string address;
  long long port = 0;
  return readListen(text, address, port);
}

}  // namespace

// Not all or nothing: if `https` is refused, an `http` value read before it stays in the fields.
bool ListenPorts::readFrom(const SettingsFile& file) {
  // Fields are read in order; one that cannot be read stops the rest.
  for (auto [key, address, port] : {std::tuple{"http", &httpAddress, &httpPort}, {"https", &httpsAddress, &httpsPort}}) {
    YAML::Node value;
    file.get(key, value);
    // A fresh node is null, so a key that puts nothing in it keeps its defaults.
    if (value.IsNull()) continue;
    if (!value.IsScalar() || !readListen(value.Scalar(), *address, *port)) {
      logUnmarshalError(file.filename());
      return false;
    }
  }
  return true;
}

std::string ListenPorts::shown(const std::string& address, long long port) {
  if (address.empty()) return ":" + std::to_string(port);
  // Only an IPv6 address contains a colon. With an empty address the result, such as ":8080", is a
  // form readListen refuses, so it is for display and not for reading back.
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::vector<SettingDeclaration> listenerSettingRows() {
  using enum SettingKind;
  // makeTlsContext compares the same `tls_min_version` strings but has no branch for "1.2", its
  // default; a new choice without a branch there would act as "1.2".
  return {
      {.key = "http", .kind = Listen, .isAddress = isListenSetting},
      {.key = "https", .kind = Listen, .isAddress = isListenSetting},
      {"domain", Text},
      {"tls_min_version", Choice, {"1.0", "1.1", "1.2", "1.3"}, 0, true},
      {"header_timeout", Seconds},
      {"idle_timeout", Seconds},
      {"body_timeout", Seconds},
      {"send_timeout", Seconds},
      {"tls_handshake_timeout", Seconds},
      {"max_connections", Count},
      {"client_max_connections", Count},
      {"client_max_websockets", Count},
      {"client_max_event_streams", Count},
      {"client_max_file_streams", Count},
      {"min_transfer_rate", Count},
      {"min_transfer_window", Seconds},
  };
}

bool isAddressRange(const std::string& text) { return parseAddressRange(text).has_value(); }

std::vector<SettingDeclaration> proxyProtocolSettingRows() {
  return {{.key = "proxy_protocol", .kind = SettingKind::Networks, .isAddress = isAddressRange}};
}

std::vector<SettingDeclaration> statusListenSettingRows() {
  // Goes straight to parseListenAddress, so readListen's own rules for bare ports and a leading
  // colon do not apply here.
  auto isListenAddress = [](const std::string& text) { return parseListenAddress(text).has_value(); };
  return {{.key = "status_listen", .kind = SettingKind::Address, .isAddress = isListenAddress}};
}

// makeConnectionId keeps a loop's number in one byte, so ids can tell at most 256 loops apart.
std::vector<SettingDeclaration> networkLoopSettingRows() { return {{"net_threads", SettingKind::Count, {}, 256}}; }

}  // namespace ostrivo
