/*
 * Ties the failure throttle to HTTP: it reads the client address from the context, answers refused
 * attempts and counts them. A route calls refused before it checks the password, then reports the
 * outcome through failed or succeeded.
 */
#include "services/login_guard.hpp"

#include "base/metrics.hpp"
#include "services/json_answer.hpp"

namespace ostrivo {

std::string_view loginClientAddress(const Context& ctx) { return ctx.clientAddress(); }

LoginGuard::LoginGuard(std::string route, ThrottleLimits limits)
    : refusals_(&metrics::counter("ostrivo_login_refusals_total", "route=\"" + route + "\"")), throttle_(limits) {}

bool LoginGuard::refused(Context& ctx, std::string_view account) {
  std::chrono::seconds wait = throttle_.refusedFor(account, loginClientAddress(ctx));
  if (wait.count() == 0) return false;
  // Relaxed order is enough, since the counter guards no other data.
  refusals_->fetch_add(1, std::memory_order_relaxed);
  ctx.res.set("Retry-After", std::to_string(wait.count()));
  sendJson(ctx, 429, {{"error", "too many failed logins, try again later"}}, false);
  return true;
}

void LoginGuard::failed(const Context& ctx, std::string_view account) {
  throttle_.failed(account, loginClientAddress(ctx));
}

void LoginGuard::succeeded(const Context& ctx) { throttle_.succeeded(loginClientAddress(ctx)); }

}  // namespace ostrivo
