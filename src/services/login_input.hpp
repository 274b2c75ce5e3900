// LoginInput, the JSON body of both login routes, and its binding rules:
// username and password are required (present, strings, not empty);
// register must be a boolean and phone and email strings when present.
// Other keys are ignored; null counts as absent.
#pragma once
#include <string>
#include <string_view>

namespace ostrivo {

struct LoginInput {
  std::string username, password;
  bool register_ = false;
  std::string phone, email;
};

// False with the binder's error text in `error`: the JSON reader's message
// for a malformed body, else the offending fields and the failed rule.
// withWhisperKeys: also bind register, phone and email (the site login ignores them).
bool bindLoginInput(std::string_view body, LoginInput& input, std::string& error, bool withWhisperKeys);

}  // namespace ostrivo
