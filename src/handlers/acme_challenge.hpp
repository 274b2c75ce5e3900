// ACME's HTTP-01 validations, answered from the challenge store ahead of
// every route and middleware (the router's pre-route step), so that no site
// tree can answer or shadow them.
#pragma once
#include "http/context.hpp"

namespace ostrivo {

// A plain-HTTP request below the challenge prefix gets 200 with the key
// authorization, else 404; false (answered) for those, true for the rest.
bool answerAcmeHttpChallenge(Context& ctx);

}  // namespace ostrivo
