// What an answer puts on the wire, wherever the handler left it: in the
// string body of ctx.res, or in a range of a file or of bytes held in memory.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "http/context.hpp"

// The bytes a body range holds, from start to end, read as the writers read it.
inline std::string writtenBy(const ostrivo::BodyRange& range) {
  std::string out(static_cast<std::size_t>(range.size()), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = range.readAt(done, out.data() + done, out.size() - done);
    EXPECT_GT(n, 0) << "the range ended early";
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

struct AnswerSeen {
  ostrivo::Status status;
  std::string contentRange;
  std::string body;
};

inline AnswerSeen answerOf(const ostrivo::Context& ctx) {
  std::string body = ctx.res.range ? writtenBy(*ctx.res.range) : ctx.res.body;
  return {ctx.res.status, std::string(ctx.res.header("Content-Range")), body};
}
