// Whisper messages: GET /whisper lists the caller's messages with a few
// counters; POST /whisper sends one message to another account.
#pragma once
#include <string>

#include "http/context.hpp"

namespace ostrivo::whisper {

void Get(Context& ctx);   // GET /whisper
void Post(Context& ctx);  // POST /whisper

// The text whose SHA-256 identifies a message: dst, src, msg and the send
// time in lowercase hexadecimal, joined without separators.
std::string hashInput(const std::string& dst, const std::string& src, const std::string& msg, std::int64_t stamp);
// A message's expiry: thirty days after sending, or the far date when "log" takes part.
std::int64_t messageExpire(const std::string& src, const std::string& dst, std::int64_t stamp);

}  // namespace ostrivo::whisper
