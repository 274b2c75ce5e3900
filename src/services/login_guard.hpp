// The throttle in front of both login routes: a client or an account with
// too many recent failures is answered 429 with Retry-After before the
// database is asked, and the status page counts those answers
// (ostrivo_login_refusals_total, by route).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "services/login_throttle.hpp"

namespace ostrivo {

// The one place the client's address of a login is read: the client as the
// context knows it (a trusted balancer's or proxy's client, else the peer).
std::string_view loginClientAddress(const Context& ctx);

class LoginGuard {
 public:
  // `route` labels the refusals on the status page ("/login", "/whisperLogin").
  explicit LoginGuard(std::string route, ThrottleLimits limits = {});

  // True (and the 429 answered, in the route's JSON form) when the attempt
  // is refused.
  bool refused(Context& ctx, std::string_view account);
  void failed(const Context& ctx, std::string_view account);
  void succeeded(const Context& ctx);

 private:
  std::atomic<std::uint64_t>* refusals_;
  LoginThrottle throttle_;
};

}  // namespace ostrivo
