// The HTTPS policy of every site: plain-HTTP requests sent on to HTTPS
// (`https_redirect`) and browsers told to use HTTPS alone for a time
// (`hsts`, with `hsts_subdomains` and `hsts_preload`). It runs in the
// router's pre-route step, after ACME's HTTP-01 answer, so the CA's
// validations stay on plain HTTP; the status page has a listener of its own
// and never passes here.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "http/context.hpp"

namespace ostrivo {

struct HttpsPolicy {
  bool redirect = false;         // key `https_redirect`
  std::uint64_t hstsSeconds = 0;  // key `hsts`: 0 sends no Strict-Transport-Security
  bool hstsSubdomains = false;   // key `hsts_subdomains`
  bool hstsPreload = false;      // key `hsts_preload`
  long long httpsPort = 443;     // where the redirect points
  std::string domain = "localhost";  // the host of a request without one

  static HttpsPolicy from(const SettingsFile& file, long long httpsPort, std::string domain);
  // The Strict-Transport-Security value; empty when there is none.
  std::string hstsValue() const;
  // Where a plain-HTTP request for `host` (its Host header), `path` (as
  // sent, with its query) goes: https://<host without port>[:<httpsPort>]<path>.
  std::string redirectTarget(std::string_view host, std::string_view target) const;
};

// `https_redirect`, `hsts`, `hsts_subdomains`, `hsts_preload`.
std::vector<SettingDeclaration> httpsPolicySettingRows();

// The pre-route step: on HTTPS adds the Strict-Transport-Security header to
// the answer; on plain HTTP with the redirect, answers 308 (false then).
bool applyHttpsPolicy(const HttpsPolicy& policy, Context& ctx);

}  // namespace ostrivo
