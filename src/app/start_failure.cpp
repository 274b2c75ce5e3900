/*
 * Builds the line an operator reads when a listener cannot start, and finds the program's own path
 * for the command in it. The errno chooses the advice, while its text is only quoted.
 */
#include "app/start_failure.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace ostrivo {

std::string listenFailureLine(const std::string& listener, const std::string& shown, long long port, int error,
                              const std::string& why, const std::string& executable, bool udp) {
  std::string line = listener + ": cannot listen on " + shown + ": " + why + "; ";
  std::string portText = std::to_string(port);
  // A refusal for port 443 leads to the capability advice. For 8080 privilege is not the cause, so
  // the advice is another port.
  if (error == EACCES || error == EPERM) {
    if (port < 1024)
      line += "ports below 1024 need root or the CAP_NET_BIND_SERVICE capability: run the server as root, grant it "
              "once with `sudo setcap cap_net_bind_service=+ep " +
              executable + "` (again after each install of the binary), or choose a port from 1024 up in conf.yaml";
    else
      line += "the system refuses this port to this user (a security policy): choose another port in conf.yaml";
  } else if (error == EADDRINUSE) {
    // The two flag sets differ only in u for UDP and t for TCP, so the command lists the kind of
    // socket that failed.
    line += "another program holds the port (see which with `sudo ss -" + std::string(udp ? "lunp" : "ltnp") +
            " 'sport = :" + portText +
            "'`): stop it, or choose another port in conf.yaml";
  } else if (error == EADDRNOTAVAIL) {
    line += "no interface of this machine has that address: choose one it has (`ip -brief address`), or give the "
            "port alone to listen on every address";
  } else {
    line += "choose another port or address in conf.yaml";
  }
  return line + "; the server does not start";
}

std::string runningExecutable(const std::string& fallback) {
  std::error_code failed;
  // Linux keeps this link pointing at the running binary, whatever the program was started as.
  // With the error_code form a failure, such as no /proc, gives the fallback instead of an
  // exception.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? fallback : path.string();
}

}  // namespace ostrivo
