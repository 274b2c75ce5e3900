#include "http/router.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/log.hpp"

namespace ostrivo {

void Router::checkChainSize(const MiddlewareChain& chain) {
  if (kExchangeSteps + chain.size() + 1 > kMaxChainSteps) throw std::length_error("too many handlers");
}

void Router::handle(std::initializer_list<Method> methods, std::string pattern, const MiddlewareChain& chain,
                    Handler handler, Run run, Body body, std::uint64_t bodyLimit) {
  checkChainSize(chain);
  std::vector<Method> accepted = methods;
  // HEAD is answered like GET wherever GET is (the session leaves out the
  // body), so `curl -I` and monitors see what a browser sees.
  bool get = std::find(accepted.begin(), accepted.end(), Method::Get) != accepted.end();
  if (get && std::find(accepted.begin(), accepted.end(), Method::Head) == accepted.end())
    accepted.push_back(Method::Head);
  std::size_t literalSize = std::min(pattern.find_first_of(":*"), pattern.size());
  std::size_t index = routes_.size();
  if (literalSize >= 2 && pattern[0] == '/') {
    byFirst_[static_cast<unsigned char>(pattern[1])].push_back(index);
  } else {
    for (auto& bucket : byFirst_) bucket.push_back(index);
    shortOnes_.push_back(index);
  }
  routes_.push_back(
      Route{std::move(accepted), std::move(pattern), chain, std::move(handler), run, body, bodyLimit, literalSize});
}

const Route* Router::routeOf(Context& ctx) const {
  if (!ctx.routeLookedUp) {
    ctx.foundRoute = find(ctx.req.method(), ctx.originalPath, ctx.params);
    ctx.routeLookedUp = true;
  }
  return ctx.foundRoute;
}

bool Router::streamsBody(Context& ctx) const {
  const Route* route = routeOf(ctx);
  return route && route->body == Body::Streamed;
}

std::uint64_t Router::bodyLimitOf(Context& ctx, std::uint64_t serverLimit) const {
  const Route* route = routeOf(ctx);
  std::uint64_t limit = kWholeBodyLimit;
  if (route && route->bodyLimit) limit = route->bodyLimit;
  else if (route && route->body == Body::Streamed) limit = serverLimit;
  return std::min(limit, serverLimit);
}

void Router::setNotFound(const MiddlewareChain& chain, Handler handler) {
  checkChainSize(chain);
  notFoundChain_ = chain;
  notFound_ = std::move(handler);
}

bool Router::match(const std::string& pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  std::size_t p = 0, q = 0;
  params.clear();
  while (p < pattern.size()) {
    char c = pattern[p];
    if (c == ':') {
      std::size_t end = pattern.find('/', p);
      std::size_t valueEnd = path.find('/', q);
      if (valueEnd == std::string_view::npos) valueEnd = path.size();
      if (valueEnd == q) return false;  // a named parameter is never empty
      params.emplace_back(pattern.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1),
                          std::string(path.substr(q, valueEnd - q)));
      p = end == std::string::npos ? pattern.size() : end;
      q = valueEnd;
    } else if (c == '*') {
      // The catch-all keeps the slash in front of it, as "/css/page.css".
      if (q == 0 || path[q - 1] != '/') return false;
      params.emplace_back(pattern.substr(p + 1), std::string(path.substr(q - 1)));
      return true;
    } else {
      if (q >= path.size() || path[q] != c) return false;
      ++p;
      ++q;
    }
  }
  return q == path.size();
}

const Route* Router::find(Method method, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>& params) const {
  // A route with two or more characters of literal text reaches only paths
  // that start with them.
  const std::vector<std::size_t>& candidates =
      path.size() >= 2 && path[0] == '/' ? byFirst_[static_cast<unsigned char>(path[1])] : shortOnes_;
  bool anyShape = path.empty() || path[0] != '/';
  for (std::size_t i = 0, n = anyShape ? routes_.size() : candidates.size(); i < n; ++i) {
    const Route& route = routes_[anyShape ? i : candidates[i]];
    if (path.compare(0, route.literalSize, route.pattern.data(), route.literalSize) != 0) continue;
    bool methodOk = false;
    for (Method m : route.methods) methodOk = methodOk || m == method;
    if (methodOk && match(route.pattern, path, params)) return &route;
  }
  params.clear();
  return nullptr;
}

void Router::dispatch(Context& ctx) const {
  const Route* route = routeOf(ctx);
  if (!route && ctx.originalPath.size() > 1 && ctx.originalPath.back() != '/') {
    // A path that differs from a route only by a trailing slash is sent there.
    // Most requests with no route are files, asked for on every page: the
    // path with its slash is built without a string of its own.
    thread_local std::string withSlash;
    thread_local std::vector<std::pair<std::string, std::string>> ignored;
    withSlash.assign(ctx.originalPath).push_back('/');
    if (find(ctx.req.method(), withSlash, ignored)) {
      std::string location = withSlash;
      if (!ctx.rawQuery.empty()) location += "?" + ctx.rawQuery;
      ctx.route = "redirect";
      ctx.redirect(ctx.isGetOrHead() ? Status::MovedPermanently : Status::TemporaryRedirect, location);
      return;
    }
  }
  const auto& chain = route ? route->chain : notFoundChain_;
  ctx.route = "middleware";
  for (const Middleware& step : chain) {
    if (!step(ctx) || ctx.answered) return;
  }
  ctx.route = route ? std::string_view(route->pattern) : std::string_view("not_found");
  const Handler& handler = route ? route->handler : notFound_;
  if (route && route->run == Run::OnWorkers) ctx.deferred = handler;
  else if (handler) handler(ctx);
}

}  // namespace ostrivo
