// Whisper accounts: registration and login through POST /whisperLogin, the
// whisper tokens, and what the message routes use to authenticate a request.
#pragma once
#include <string>

#include "http/context.hpp"
#include "services/identity.hpp"

namespace ostrivo::whisper {

void Login(Context& ctx);  // POST /whisperLogin
// (project, team, user) of a whisper token, or three empty strings.
Identity identityOf(const std::string& token);
bool userExists(const std::string& name);

}  // namespace ostrivo::whisper
