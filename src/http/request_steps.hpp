// The exchange: the steps every request takes on its way from a connection
// to its answer, whichever protocol carried it (HTTP/1.1 or HTTP/2): making
// its context, the pre-route step, running the chain (guarded, inline or on
// the workers), finishing the answer's head, counting and logging.
//
// Two of them are steps of every chain, ahead of a route's own middleware:
// the request log (countAndLog, once the status is known) and recovery from
// a failing handler (runGuarded). The router counts them in a chain's length
// (kExchangeSteps).
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "http/context.hpp"
#include "http/router.hpp"
#include "platform/files.hpp"

namespace ostrivo {

// The largest request body the server takes; uploads stream to disk.
constexpr std::uint64_t kRequestBodyLimit = 524288000;  // 500 MiB

// The Date header, formatted once a second per thread.
const std::string& dateHeader();

// Makes the context of the request in ctx.req; false (answered 400) for a
// target that cannot be served.
bool prepareContext(Context& ctx, const std::string& remote, const ClientPlaces& client, bool tls, bool bodyTooLarge);

// A failure inside a handler is logged and answered 500; the server goes on.
template <class F>
void runGuarded(Context& ctx, F&& f) {
  // The handler's reads of the content tree take the pending change
  // notifications once.
  ContentReadScope contentReads;
  try {
    f();
  } catch (const std::exception& e) {
    logf("[Recovery] panic recovered: %s", e.what());
    ctx.sendEmpty(Status::InternalServerError);
  } catch (...) {
    logLine("[Recovery] panic recovered: unknown error");
    ctx.sendEmpty(Status::InternalServerError);
  }
}

// Runs the chain of a request whose body is complete (guarded): the
// router's pre-route step, then the route; a streamed route whose body came
// whole gets it at once. A handler that must run on the workers is left in
// ctx.deferred.
void dispatchRequest(const Router& router, Context& ctx);

// Runs the handler left in ctx.deferred on the workers (guarded), then
// `answer` on `executor`, the connection's loop: a handler that may block
// never holds a loop.
template <class Answer>
void runOnWorkers(std::shared_ptr<Context> ctx, asio::any_io_executor executor, Answer answer) {
  asio::post(workerPool(), [ctx = std::move(ctx), executor = std::move(executor), answer = std::move(answer)]() mutable {
    runGuarded(*ctx, [&] { ctx->deferred(*ctx); });
    asio::post(executor, std::move(answer));
  });
}

// 413 "request too large" with "Connection: close", for a body over the limit.
void answerRequestTooLarge(Context& ctx);

// Ends a streamed body's sink that got all of it (`Complete`) or too much
// (`TooLarge`, answered 413); a broken body is the protocol's to end.
void finishStreamedBody(Context& ctx, BodySink& sink, BodySink::End end);

// dispatchRequest for a stream of HTTP/2 or HTTP/3: no protocol is taken
// over on such a stream (no extended CONNECT is offered), so an upgrade,
// such as the WebSocket's, is refused with 400; browsers open an HTTP/1.1
// connection for it.
void dispatchOnStream(const Router& router, Context& ctx);

// How an answer is framed, whichever protocol writes it.
struct AnswerFraming {
  unsigned status;
  // Whether the head carries a Content-Length (not for 204, 304 and
  // informational answers), and its value.
  bool hasLength;
  std::uint64_t length;
};

// HTTPS answers over TCP announce HTTP/3 on `port` from now on (Alt-Svc);
// called once at start, before the listeners serve.
void announceHttp3(unsigned short port);

// Completes the answer in ctx.res once its handler is done: no body for
// HEAD (which keeps the length), 204, 304 and informational answers; an
// HTTPS answer over TCP carries the Alt-Svc of announceHttp3.
AnswerFraming finishAnswer(Context& ctx);

// The head of an answer as HTTP/2 and HTTP/3 carry it: ":status" first, then
// the answer's fields with lower-case names, without the ones that frame a
// message of HTTP/1.1 alone and without `leftOut`, then "date" and
// "content-length" as `framing` says (no framing: a head that more fields
// follow, as for a stream of events). The texts live in the calling
// thread's buffers until its next call: both libraries copy a head when it
// is submitted.
using AnswerField = std::pair<std::string_view, std::string_view>;
const std::vector<AnswerField>& answerHeadFields(const Response& res, const std::optional<AnswerFraming>& framing,
                                               std::string_view leftOut = {});

// The request's count on the status page and its log line, once its status
// is known.
void countAndLog(const Context& ctx, unsigned status, std::chrono::steady_clock::time_point started);

}  // namespace ostrivo
