// A route whose answer is a stream of events, shared by the tests of both
// protocols' sessions.
#pragma once
#include <memory>
#include <string>
#include <utility>

#include "http/context.hpp"
#include "http/router.hpp"

// A route whose answer is a stream of events: `stream` is its connection's
// end once opened, `closed` tells that the connection let it go.
struct EventRoute {
  std::shared_ptr<ostrivo::AnswerStream> stream;
  bool closed = false;
  void addTo(ostrivo::Router& router, const std::string& path) {
    router.handle({ostrivo::Method::Get}, path, {}, [this](ostrivo::Context& ctx) {
      ctx.res.status = ostrivo::Status::Ok;
      ctx.res.set("Content-Type", "text/event-stream");
      ctx.answered = true;
      ctx.streamed.opened = [this](std::shared_ptr<ostrivo::AnswerStream> opened) { stream = std::move(opened); };
      ctx.streamed.closed = [this] { closed = true; };
    });
  }
};
