// The one router shared by both listeners: the route table with named and
// catch-all parameters, each route with the middleware chain it was given,
// and the not-found chain. Built during start-up and only read afterwards.
#pragma once
#include "http/context.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace ostrivo {

// A middleware answers (and returns false, which stops the chain) or
// returns true to pass the request on.
using Middleware = std::function<bool(Context&)>;
// The steps a request passes, in order, before its handler.
using MiddlewareChain = std::vector<Middleware>;

enum class Run { Inline, OnWorkers };
// Whole: the body is read into ctx.req before the chain runs. Streamed: the
// chain and handler run after the header and the handler provides a sink.
enum class Body { Whole, Streamed };

// A route: the methods and the path pattern it answers, its chain and handler.
struct Route {
  std::vector<Method> methods;
  std::string pattern;
  MiddlewareChain chain;
  Handler handler;
  Run run;
  Body body;
  // The length of the pattern's text before its first parameter, which a
  // path must start with: most routes are told apart there, before the
  // pattern is matched.
  std::size_t literalSize = 0;
};

class Router {
 public:
  // The exchange's own steps of every chain: the request log and recovery
  // (see request_steps.hpp). With them a chain holds at most kMaxChainSteps.
  static constexpr std::size_t kExchangeSteps = 2;
  static constexpr std::size_t kMaxChainSteps = 62;

  // Throws std::length_error for a chain longer than kMaxChainSteps allows.
  // A route for GET takes HEAD too.
  void handle(std::initializer_list<Method> methods, std::string pattern, const MiddlewareChain& chain, Handler handler,
              Run run = Run::Inline, Body body = Body::Whole);
  // A request that no route matches runs this chain, then the handler.
  void setNotFound(const MiddlewareChain& chain, Handler handler);
  // A step ahead of every route and middleware, which answers a request
  // itself (returning true) or passes it on: what no site tree may shadow.
  void setPreRoute(Middleware step) { preRoute_ = std::move(step); }
  // True when the pre-route step answered the request.
  bool preRoute(Context& ctx) const { return preRoute_ && !preRoute_(ctx); }

  // Chooses the chain by the request path as received and runs it. A handler
  // that must run on the workers is left in ctx.deferred.
  void dispatch(Context& ctx) const;
  // The route a request reaches by its method and its path as received,
  // with the route's parameters in ctx.params; looked up once per request.
  const Route* routeOf(Context& ctx) const;
  // True when the route that a request reaches wants its body streamed.
  bool streamsBody(Context& ctx) const;

  // Matches pattern segments (":name" one segment, "*name" the rest) against
  // a path; fills params on success.
  static bool match(const std::string& pattern, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params);

 private:
  const Route* find(Method method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params) const;
  static void checkChainSize(const MiddlewareChain& chain);

  std::vector<Route> routes_;
  Handler notFound_;
  Middleware preRoute_;
  MiddlewareChain notFoundChain_;
};

}  // namespace ostrivo
