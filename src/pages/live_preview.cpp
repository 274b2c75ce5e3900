#include "pages/live_preview.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ostrivo {

namespace {

using Clock = std::chrono::steady_clock;

// How often the open streams look at the generations. Taking the pending
// change notifications costs one system call, whatever the number of streams.
constexpr std::chrono::milliseconds kCheckInterval{50};
// A tree written without pause is told of after this all the same.
constexpr std::chrono::milliseconds kLongestGathering{1000};
// Pages whose stamp is kept; the least recently noted leave first.
constexpr std::size_t kNotedPages = 4096;

// A client reconnects this soon after a stream ended by a time limit.
constexpr const char* kStreamStart = "retry: 1000\n\n";

std::string previewKey(std::string_view host, std::string_view target, std::string_view languages) {
  std::string key;
  key.reserve(host.size() + target.size() + languages.size() + 2);
  key.append(host).append(1, '\n').append(target).append(1, '\n').append(languages);
  return key;
}

class LivePreview {
 public:
  void start(asio::io_context& io) {
    std::lock_guard lock(mutex_);
    timer_ = std::make_unique<asio::steady_timer>(io);
    on_ = true;
  }
  // Asked for every page: no lock.
  bool on() const { return on_; }

  void note(std::string key, const ContentStamp& stamp) {
    std::lock_guard lock(mutex_);
    if (auto it = pagesByKey_.find(key); it != pagesByKey_.end()) {
      it->second->second = stamp;
      pages_.splice(pages_.begin(), pages_, it->second);
      return;
    }
    pages_.emplace_front(key, stamp);
    pagesByKey_.emplace(std::move(key), pages_.begin());
    if (pages_.size() > kNotedPages) {
      pagesByKey_.erase(pages_.back().first);
      pages_.pop_back();
    }
  }

  std::optional<ContentStamp> stampOf(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = pagesByKey_.find(key);
    if (it == pagesByKey_.end()) return std::nullopt;
    return it->second->second;
  }

  std::uint64_t newId() {
    std::lock_guard lock(mutex_);
    return ++lastId_;
  }

  // The stream of a page with that stamp; without one it is told at once.
  void watch(std::uint64_t id, std::shared_ptr<AnswerStream> stream, std::optional<ContentStamp> stamp,
             std::string path) {
    stream->send(kStreamStart);
    std::lock_guard lock(mutex_);
    if (!stamp) return tellChanged(*stream, path);
    streams_.emplace(id, Watch{std::move(stream), std::move(*stamp), std::move(path), std::nullopt});
    if (!checking_) scheduleCheckLocked();
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
  }

 private:
  struct Watch {
    std::shared_ptr<AnswerStream> stream;
    ContentStamp stamp;
    std::string path;
    std::optional<Clock::time_point> changedSince;
  };

  static void tellChanged(AnswerStream& stream, const std::string& path) {
    // An event without data is not dispatched by browsers.
    std::string event = "event: change\ndata: ";
    for (char c : path) event += (c == '\n' || c == '\r') ? ' ' : c;
    stream.send(event + "\n\n");
    stream.end();
  }

  // Told once the page's trees have been quiet for the gathering time, so
  // that a save of several files gives one reload; a tree that is written
  // without pause is told after the longest gathering all the same.
  static bool gathered(const Watch& watch, Clock::time_point now) {
    Clock::time_point since = *watch.changedSince;
    if (now - since >= kLongestGathering) return true;
    Clock::time_point last = std::max(since, contentLastChange(watch.stamp).value_or(since));
    return now - last >= kLivePreviewGathering;
  }

  void scheduleCheckLocked() {
    checking_ = true;
    timer_->expires_after(kCheckInterval);
    timer_->async_wait([this](beast::error_code ec) {
      if (ec) return;
      check();
    });
  }

  void check() {
    // One state of the tree for every stream: the notifications are taken once.
    ContentReadScope reads;
    std::lock_guard lock(mutex_);
    checking_ = false;
    Clock::time_point now = Clock::now();
    for (auto it = streams_.begin(); it != streams_.end();) {
      Watch& watch = it->second;
      if (!watch.changedSince && !contentStampCurrent(watch.stamp)) watch.changedSince = now;
      if (watch.changedSince && gathered(watch, now)) {
        tellChanged(*watch.stream, watch.path);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    if (!streams_.empty()) scheduleCheckLocked();
  }

  std::mutex mutex_;
  std::atomic<bool> on_{false};
  std::unique_ptr<asio::steady_timer> timer_;
  bool checking_ = false;
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, Watch> streams_;
  std::list<std::pair<std::string, ContentStamp>> pages_;  // most recently noted first
  std::unordered_map<std::string, std::list<std::pair<std::string, ContentStamp>>::iterator> pagesByKey_;
};

LivePreview& livePreview() {
  static LivePreview preview;
  return preview;
}

}  // namespace

void startLivePreview(asio::io_context& io) { livePreview().start(io); }

bool livePreviewOn() { return livePreview().on(); }

void noteLivePreviewPage(const Context& ctx, const ContentStamp& stamp) {
  livePreview().note(previewKey(ctx.host(), ctx.req.target(), ctx.header("Accept-Language")), stamp);
}

void serveLivePreview(Context& ctx) {
  std::string path = ctx.query("path");
  if (path.empty() || path.front() != '/') {
    ctx.send(Status::BadRequest, "text/plain; charset=utf-8", "path: the page's path and query, from \"/\"");
    return;
  }
  auto stamp = livePreview().stampOf(previewKey(ctx.host(), path, ctx.header("Accept-Language")));
  std::uint64_t id = livePreview().newId();
  ctx.res.status = Status::Ok;
  ctx.res.set("Content-Type", "text/event-stream");
  ctx.res.set("Cache-Control", "no-cache");
  ctx.answered = true;
  ctx.streamed.opened = [id, stamp = std::move(stamp), path](std::shared_ptr<AnswerStream> stream) mutable {
    livePreview().watch(id, std::move(stream), std::move(stamp), std::move(path));
  };
  ctx.streamed.closed = [id] { livePreview().forget(id); };
}

}  // namespace ostrivo
