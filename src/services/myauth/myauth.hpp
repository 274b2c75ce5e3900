// The site login: POST /login turns a name and password from the table
// myauth into a signed token; other services ask identityOf who a
// request's token belongs to.
#pragma once
#include <cstdint>
#include <string>

#include "http/context.hpp"
#include "services/identity.hpp"

namespace ostrivo::myauth {

void Login(Context& ctx);
// (project, team, user) of the request's token, or three empty strings.
Identity identityOf(const Context& ctx);

// Token lifetime in seconds: one hour for admin, ten days for everyone else.
std::int64_t tokenLifetime(const std::string& name);
// Checks a token against key and issuer; false with the reason in error.
bool parseToken(const std::string& token, const std::string& key, const std::string& issuer, Identity& who,
                std::string& error, bool logClaims);

}  // namespace ostrivo::myauth
