#include "handlers/https_policy.hpp"

#include <algorithm>

namespace ostrivo {

HttpsPolicy HttpsPolicy::from(const SettingsFile& file, long long httpsPort, std::string domain) {
  HttpsPolicy policy;
  file.take("https_redirect", policy.redirect);
  file.take("hsts", policy.hstsSeconds);
  file.take("hsts_subdomains", policy.hstsSubdomains);
  file.take("hsts_preload", policy.hstsPreload);
  policy.httpsPort = httpsPort;
  policy.domain = std::move(domain);
  return policy;
}

std::string HttpsPolicy::hstsValue() const {
  if (!hstsSeconds) return {};
  std::string value = "max-age=" + std::to_string(hstsSeconds);
  if (hstsSubdomains) value += "; includeSubDomains";
  if (hstsPreload) value += "; preload";
  return value;
}

std::string HttpsPolicy::redirectTarget(std::string_view host, std::string_view target) const {
  // The host without its port: "[::1]:8080" is "[::1]", "shop.example:80" is "shop.example".
  std::string_view name = host;
  if (name.starts_with('[')) {
    std::size_t close = name.find(']');
    name = close == std::string_view::npos ? std::string_view() : name.substr(0, close + 1);
  } else if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  // A name or an address, nothing that would end the authority early
  // ("evil.example/", "a@b"): else the server's own domain.
  auto hostChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '[' || c == ']' || c == ':';
  };
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), hostChar) &&
               (name.starts_with('[') || name.find(':') == std::string_view::npos);
  std::string location = "https://" + std::string(plain ? name : std::string_view(domain));
  if (httpsPort != 443) location += ":" + std::to_string(httpsPort);
  // An absolute target ("http://host/path") counts from its path.
  if (!target.starts_with('/')) {
    std::size_t scheme = target.find("://");
    std::size_t path = scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  location += target;
  return location;
}

std::vector<SettingDeclaration> httpsPolicySettingRows() {
  using enum SettingKind;
  return {
      {"https_redirect", Flag},
      {"hsts", Count},
      {"hsts_subdomains", Flag},
      {"hsts_preload", Flag},
  };
}

bool applyHttpsPolicy(const HttpsPolicy& policy, Context& ctx) {
  if (ctx.tls) {
    if (policy.hstsSeconds) ctx.setHeader("Strict-Transport-Security", policy.hstsValue());
    return true;
  }
  if (!policy.redirect) return true;
  // 308 keeps the method and the body: a form posted to http:// is posted again to https://.
  ctx.redirect(Status::PermanentRedirect, policy.redirectTarget(ctx.host(), ctx.req.target()));
  ctx.route = "redirect";
  return false;
}

}  // namespace ostrivo
