/*
 * Keeps the routes in the order they were added and answers a request with the first one whose
 * method and pattern both fit. dispatch looks the route up through find and match, runs its
 * middleware chain, then calls the handler or leaves it in ctx.deferred. A request without a route
 * runs the not-found chain and handler the same way.
 */
#include "server/router.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "server/log.hpp"

namespace ostrivo {

void Router::checkChainSize(const MiddlewareChain& chain) {
  // The handler takes a place too: a chain of 3 uses kFrameworkSteps + 4 of the kMaxChainSteps
  // places.
  if (kFrameworkSteps + chain.size() + 1 > kMaxChainSteps) throw std::length_error("too many handlers");
}

void Router::handle(std::initializer_list<http::verb> methods, std::string pattern, const MiddlewareChain& chain,
                    Handler handler, Run run, Body body) {
  checkChainSize(chain);
  std::vector<http::verb> accepted = methods;
  // HEAD is answered like GET wherever GET is (the session leaves out the
  // body), so `curl -I` and monitors see what a browser sees.
  bool get = std::find(accepted.begin(), accepted.end(), http::verb::get) != accepted.end();
  if (get && std::find(accepted.begin(), accepted.end(), http::verb::head) == accepted.end())
    accepted.push_back(http::verb::head);
  routes_.push_back(Route{std::move(accepted), std::move(pattern), chain, std::move(handler), run, body});
}

bool Router::streamsBody(http::verb method, std::string_view path) const {
  std::vector<std::pair<std::string, std::string>> params;
  // The same lookup as in dispatch, so both pick the same route for the same method and path. A
  // path that lacks only its trailing slash finds none here and gives false.
  const Route* route = find(method, path, params);
  return route && route->body == Body::Streamed;
}

void Router::setNotFound(const MiddlewareChain& chain, Handler handler) {
  checkChainSize(chain);
  notFoundChain_ = chain;
  notFound_ = std::move(handler);
}

bool Router::match(const std::string& pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  // p walks the pattern and q the path: "/post/:id/edit" against "/post/42/edit" yields id = "42".
  // A failed match can leave parameters behind, which find clears.
  std::size_t p = 0, q = 0;
  params.clear();
  while (p < pattern.size()) {
    char c = pattern[p];
    if (c == ':') {
      std::size_t end = pattern.find('/', p);
      std::string name = pattern.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
      std::size_t valueEnd = path.find('/', q);
      if (valueEnd == std::string_view::npos) valueEnd = path.size();
      if (valueEnd == q) return false;  // a named parameter is never empty
      params.emplace_back(name, std::string(path.substr(q, valueEnd - q)));
      // Stops on the slash, not after it, so that the next turn compares it with the path.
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

const Router::Route* Router::find(http::verb method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
  for (const Route& route : routes_) {
    bool methodOk = false;
    for (http::verb m : route.methods) methodOk = methodOk || m == method;
    if (methodOk && match(route.pattern, path, params)) return &route;
  }
  params.clear();
  return nullptr;
}

void Router::dispatch(Context& ctx) const {
  std::vector<std::pair<std::string, std::string>> params;
  const Route* route = find(ctx.req.method(), ctx.originalPath, params);
  if (!route && ctx.originalPath.size() > 1 && ctx.originalPath.back() != '/') {
    // A path that differs from a route only by a trailing slash is sent there.
    std::vector<std::pair<std::string, std::string>> ignored;
    // Looks up into a separate list, so that params stays empty for the not-found chain when this
    // fails too.
    if (find(ctx.req.method(), ctx.originalPath + "/", ignored)) {
      std::string location = ctx.originalPath + "/";
      if (!ctx.rawQuery.empty()) location += "?" + ctx.rawQuery;
      ctx.route = "redirect";
      // Clients may turn a POST into a GET on a 301; a 307 makes them repeat the method and body.
      ctx.redirect(ctx.isGetOrHead() ? http::status::moved_permanently : http::status::temporary_redirect, location);
      return;
    }
  }
  ctx.params = std::move(params);
  const auto& chain = route ? route->chain : notFoundChain_;
  // Stands while the chain runs, so a request that a step answers is counted as "middleware" and
  // not under the route.
  ctx.route = "middleware";
  for (const Middleware& step : chain) {
    if (!step(ctx) || ctx.answered) return;
  }
  ctx.route = route ? std::string_view(route->pattern) : std::string_view("not_found");
  const Handler& handler = route ? route->handler : notFound_;
  // Only stores the handler; nothing is answered yet when dispatch returns. The not-found handler
  // is called right here, if one is set.
  if (route && route->run == Run::OnWorkers) ctx.deferred = handler;
  else if (handler) handler(ctx);
}

}  // namespace ostrivo
