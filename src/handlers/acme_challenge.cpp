/*
 * Answers plain-HTTP requests below the ACME challenge prefix and returns false for them; a TLS
 * request or another path returns true and is left untouched.
 */
#include "handlers/acme_challenge.hpp"

#include "net/acme_challenges.hpp"

namespace ostrivo {

bool answerAcmeHttpChallenge(Context& ctx) {
  if (ctx.tls || ctx.path.rfind(kHttpChallengePrefix, 0) != 0) return true;
  ctx.route = "acme_challenge";
  std::string_view token = std::string_view(ctx.path).substr(kHttpChallengePrefix.size());
  // Methods other than GET and HEAD skip the lookup and get the same 404 as an unknown token.
  auto answer =
      ctx.req.method() == Method::Get || ctx.req.method() == Method::Head ? httpChallengeAnswer(token) : std::nullopt;
  if (answer) ctx.send(Status::Ok, "application/octet-stream", std::move(*answer));
  else ctx.send(Status::NotFound, "text/plain; charset=utf-8", "404 no such challenge");
  return false;
}

}  // namespace ostrivo
