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

// A body read whole into memory is at most this, unless its route says
// more: a request that declares more is answered 413 before its body is
// read, and one that sends more (chunked) is cut at the limit. A streamed
// body (an upload, written to disk as it comes) has the server's limit.
constexpr std::uint64_t kWholeBodyLimit = 1024 * 1024;

// A route: the methods and the path pattern it answers, its chain and handler.
struct Route {
  std::vector<Method> methods;
  std::string pattern;
  MiddlewareChain chain;
  Handler handler;
  Run run;
  Body body;
  // The largest body the route takes; 0: kWholeBodyLimit for a body read
  // whole, the server's limit for a streamed one.
  std::uint64_t bodyLimit = 0;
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
              Run run = Run::Inline, Body body = Body::Whole, std::uint64_t bodyLimit = 0);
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
  // The largest body the route a request reaches takes (see Route), never
  // more than `serverLimit`; kWholeBodyLimit for a request no route takes.
  std::uint64_t bodyLimitOf(Context& ctx, std::uint64_t serverLimit) const;

  // Matches pattern segments (":name" one segment, "*name" the rest) against
  // a path; fills params on success.
  static bool match(const std::string& pattern, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params);

 private:
  const Route* find(Method method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params) const;
  static void checkChainSize(const MiddlewareChain& chain);

  std::vector<Route> routes_;
  // The routes a path may reach, by the character after its leading slash
  // (a route's literal text tells), in the order they were added; a path
  // of another shape tries them all. Most paths are files that no route
  // takes: they are told so without a comparison with every route.
  std::vector<std::size_t> byFirst_[256];
  std::vector<std::size_t> shortOnes_;  // routes a path of at most one character may reach
  Handler notFound_;
  Middleware preRoute_;
  MiddlewareChain notFoundChain_;
};

}  // namespace ostrivo
