// What a token says about its holder, and where a request carries its token.
#pragma once
#include <string>

#include "http/context.hpp"

namespace ostrivo {

// (project, team, user); three empty strings mean no valid token.
struct Identity {
  std::string project, team, user;
};

// The query parameter "token" when present and not empty; otherwise the
// second part of the Authorization header split at every single space, when
// that gives exactly two parts (the scheme word is not examined); else empty.
std::string requestToken(const Context& ctx);
std::string tokenFromAuthorization(std::string_view header);

}  // namespace ostrivo
