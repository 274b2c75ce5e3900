#include "net/settings.hpp"

#include "net/listen_address.hpp"

namespace ostrivo {

bool ListenPorts::readFrom(const SettingsFile& file) {
  try {
    // Fields are read in order; one of the wrong type stops the rest.
    file.get("http", httpPort);
    file.get("https", httpsPort);
  } catch (const YAML::Exception&) {
    logUnmarshalError(file.filename());
    return false;
  }
  return true;
}

std::vector<SettingDeclaration> listenerSettingRows() {
  using enum SettingKind;
  return {
      {"http", Port},
      {"https", Port},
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

std::vector<SettingDeclaration> statusListenSettingRows() {
  auto isListenAddress = [](const std::string& text) { return parseListenAddress(text).has_value(); };
  return {{.key = "status_listen", .kind = SettingKind::Address, .isAddress = isListenAddress}};
}

std::vector<SettingDeclaration> networkLoopSettingRows() { return {{"net_threads", SettingKind::Count, {}, 256}}; }

}  // namespace ostrivo
