// The steps every request takes on its way from a connection to its answer,
// whichever protocol carried it (HTTP/1.1 or HTTP/2): making its context,
// running the chain, finishing the answer's head, counting and logging.
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "platform/files.hpp"
#include "http/context.hpp"
#include "base/log.hpp"
#include "http/router.hpp"

namespace ostrivo {

// The Date header, formatted once a second per thread.
const std::string& dateHeader();

// Makes the context of the request in ctx.req; false (answered 400) for a
// target that cannot be served.
bool prepareContext(Context& ctx, const std::string& remote, bool tls, bool bodyTooLarge);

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

// Runs the chain of a request whose body is complete (guarded): ACME's
// HTTP-01 validations first on plain HTTP, then the router; a streamed
// route whose body came whole gets it at once. A handler that must run on
// the workers is left in ctx.deferred.
void dispatchRequest(const Router& router, Context& ctx);

// How an answer is framed, whichever protocol writes it.
struct AnswerFraming {
  unsigned status;
  // Whether the head carries a Content-Length (not for 204, 304 and
  // informational answers), and its value.
  bool hasLength;
  std::uint64_t length;
};

// Completes the answer in ctx.res once its handler is done: no body for
// HEAD (which keeps the length), 204, 304 and informational answers.
AnswerFraming finishAnswer(Context& ctx);

// The request's count on the status page and its log line, once its status
// is known.
void countAndLog(const Context& ctx, unsigned status, std::chrono::steady_clock::time_point started,
                 const std::string& remote);

}  // namespace ostrivo
