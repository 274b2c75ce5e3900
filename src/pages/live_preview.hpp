// Live preview for a site's author (setting `live_preview`): every generated
// page carries a small script that listens for changes of what the page was
// built from and reloads it. The server notes, per page (the Host header,
// the target, the Accept-Language header), the content trees its render read
// with their generations, the same stamp that decides whether a kept page is
// still good. A stream of Server-Sent Events, GET /_preview?path=<the page's
// target>, tells "event: change" once one of those trees has a new
// generation and its trees have then been quiet for 100 ms (changes are
// gathered), and then ends: the page reloads and opens a new stream. A stream costs its connection and no
// thread; the streams are checked on the networking threads. Shutdown ends
// them with their connections, which wait like idle ones.
#pragma once
#include "prelude.hpp"

#include <chrono>

#include "http/context.hpp"
#include "platform/files.hpp"

namespace ostrivo {

// How long a page's trees must be quiet after a change before its stream
// tells of it, so that a save that writes several files gives one reload.
constexpr std::chrono::milliseconds kLivePreviewGathering{100};

// The script element a generated page gets while live preview is on.
constexpr const char* kLivePreviewScript = "<script src=\"/fixed/css/live-preview.js\"></script>";

// Turns live preview on; called at start, before the first request. The
// streams are checked on `io`.
void startLivePreview(asio::io_context& io);
bool livePreviewOn();

// The page answered to ctx was built from what `stamp` names.
void noteLivePreviewPage(const Context& ctx, const ContentStamp& stamp);

// GET /_preview?path=<target>: the change stream of that page of the
// request's host. A page not noted (the server started after it was
// rendered) is told to reload at once.
void serveLivePreview(Context& ctx);

}  // namespace ostrivo
