// What an answer puts on the wire, wherever the handler left it: in the
// string body of ctx.res, or in ctx.fileRes (a file read piece by piece,
// bytes held in memory).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "server/context.hpp"
#include "server/file_range_body.hpp"

// The bytes an answer body writes, from start to end.
inline std::string writtenBy(const http::response<ostrivo::FileRangeBody>& answer) {
  ostrivo::FileRangeBody::writer writer(answer.base(), answer.body());
  beast::error_code ec;
  writer.init(ec);
  std::string out;
  while (auto piece = writer.get(ec)) {
    out.append(static_cast<const char*>(piece->first.data()), piece->first.size());
    if (!piece->second) break;
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

struct AnswerSeen {
  http::status status;
  std::string contentRange;
  std::string body;
};

inline AnswerSeen answerOf(const ostrivo::Context& ctx) {
  if (ctx.fileRes)
    return {ctx.fileRes->result(), std::string((*ctx.fileRes)[http::field::content_range]), writtenBy(*ctx.fileRes)};
  return {ctx.res.result(), std::string(ctx.res[http::field::content_range]), ctx.res.body()};
}
