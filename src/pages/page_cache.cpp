#include "pages/page_cache.hpp"

#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "handlers/compress.hpp"
#include "handlers/content_coding.hpp"
#include "pages/live_preview.hpp"
#include "platform/files.hpp"

namespace ostrivo {

namespace {

// One page as a client that accepts no coding and holds no tag gets it, with
// its coded forms made once. The bodies are shared with the answers being
// written from them, so a page dropped or replaced meanwhile stays whole for
// them.
struct KeptPage {
  std::string fieldLines;  // of the answer, as Response keeps them
  SharedBytes body;
  std::string base;          // entity tag base of the body
  SharedBytes gzip, brotli;  // null: not worth it
  std::vector<std::string> logLines;
  ContentStamp stamp;  // what the render read
  std::time_t expires = 0;
  std::size_t bytes = 0;
};

class PageCache {
 public:
  void configure(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
    clearLocked();
  }
  bool enabled() {
    std::lock_guard lock(mutex_);
    return capacity_ > 0;
  }
  std::size_t used() {
    std::lock_guard lock(mutex_);
    return used_;
  }

  std::shared_ptr<const KeptPage> find(const std::string& key, std::time_t now) {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    if (now >= it->second->second->expires) {
      eraseLocked(it);
      return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  void store(const std::string& key, std::shared_ptr<const KeptPage> page) {
    std::lock_guard lock(mutex_);
    if (page->bytes + key.size() > capacity_) return;
    if (auto it = byKey_.find(key); it != byKey_.end()) eraseLocked(it);
    lru_.emplace_front(key, std::move(page));
    byKey_.emplace(key, lru_.begin());
    used_ += lru_.front().second->bytes + key.size();
    while (used_ > capacity_) eraseLocked(byKey_.find(lru_.back().first));
  }

  // Drops the page kept for `key` if it is still `page`.
  void drop(const std::string& key, const std::shared_ptr<const KeptPage>& page) {
    std::lock_guard lock(mutex_);
    auto it = byKey_.find(key);
    if (it != byKey_.end() && it->second->second == page) eraseLocked(it);
  }

 private:
  using Lru = std::list<std::pair<std::string, std::shared_ptr<const KeptPage>>>;

  void clearLocked() {
    byKey_.clear();
    lru_.clear();
    used_ = 0;
  }
  void eraseLocked(std::unordered_map<std::string, Lru::iterator>::iterator it) {
    used_ -= it->second->second->bytes + it->first.size();
    lru_.erase(it->second);
    byKey_.erase(it);
  }

  std::mutex mutex_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  Lru lru_;  // most recently used first
  std::unordered_map<std::string, Lru::iterator> byKey_;
};

PageCache& pageCache() {
  static PageCache cache;
  return cache;
}

// Everything a page depends on besides the content tree and the settings.
std::string pageKey(const Context& ctx) {
  std::string_view target = ctx.req.target();
  std::string_view host = ctx.host();
  std::string_view languages = ctx.header("Accept-Language");
  std::string key;
  key.reserve(ctx.route.size() + target.size() + host.size() + languages.size() + 8);
  key.append(ctx.route).append(ctx.tls ? "\nhttps\n" : "\nhttp\n");
  key.append(host).append(1, '\n').append(target).append(1, '\n').append(languages);
  return key;
}

// Download lists are pruned by the local date: a page lives until midnight.
std::time_t nextLocalMidnight(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_mday += 1;
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

std::shared_ptr<KeptPage> keepable(GeneratedAnswerTap& tap, std::vector<std::string> logged, ContentStamp stamp) {
  auto page = std::make_shared<KeptPage>();
  page->stamp = std::move(stamp);
  page->fieldLines = tap.identity->fieldLines();
  page->body = std::make_shared<const std::string>(std::move(tap.identity->body));
  page->base = tap.base;
  const std::string& body = *page->body;
  if (body.size() >= kCompressMinSize && compressibleType(tap.identity->header("Content-Type"))) {
    for (Coding coding : {Coding::Gzip, Coding::Brotli}) {
      std::string coded = compressFast(coding, body);
      if (coded.size() < body.size())
        (coding == Coding::Gzip ? page->gzip : page->brotli) = std::make_shared<const std::string>(std::move(coded));
    }
  }
  page->logLines = std::move(logged);
  page->expires = nextLocalMidnight(std::time(nullptr));
  page->bytes = sizeof(KeptPage) + body.size() + 256;
  for (const SharedBytes& coded : {page->gzip, page->brotli})
    if (coded) page->bytes += coded->size();
  page->bytes += page->fieldLines.size();
  for (const std::string& line : page->logLines) page->bytes += line.size();
  for (const auto& [tree, generation] : page->stamp.trees) page->bytes += tree.size() + sizeof generation;
  return page;
}

// The kept page as this client asks for it: its coding, or 304 for its tag.
void answerKept(Context& ctx, const KeptPage& page) {
  ctx.res.status = Status::Ok;
  ctx.res.setFieldLines(page.fieldLines);
  ctx.res.body.clear();
  ctx.res.range.reset();
  ctx.answered = true;
  GeneratedForms known;
  known.base = page.base;
  known.identity = page.body;
  known.coded = [&page](Coding coding) { return coding == Coding::Gzip ? page.gzip : page.brotli; };
  finishGeneratedAnswer(ctx, known);
  logLines(page.logLines);
}

// Renders a page; with live preview on, the page gets its script and what
// it read is noted for its change stream.
void renderGenerated(Context& ctx, const Handler& render) {
  if (!livePreviewOn()) return render(ctx);
  GeneratedPageAddition script(kLivePreviewScript);
  render(ctx);
  if (auto stamp = contentStampAfterRequest()) noteLivePreviewPage(ctx, *stamp);
}

void renderAndKeep(Context& ctx, const Handler& render, const std::string& key) {
  static auto& misses = metrics::counter("ostrivo_page_cache_misses_total");
  misses.fetch_add(1, std::memory_order_relaxed);
  GeneratedAnswerTap tap;
  LogCapture capture;
  renderGenerated(ctx, render);
  // Kept when every read came from what the snapshot holds and nothing it
  // read changed meanwhile (nor by this render: download lists are written).
  std::optional<ContentStamp> stamp = contentReadStamp();
  bool keep = stamp && tap.identity && tap.identity->status == Status::Ok && !ctx.res.range && !ctx.upgrade &&
              !ctx.closeConnection && contentReadsHeld() && contentStampCurrent(*stamp);
  if (keep) pageCache().store(key, keepable(tap, std::move(capture.lines()), std::move(*stamp)));
}

// True when the kept page for `key` answered.
bool answeredFromMemory(Context& ctx, const std::string& key) {
  auto page = pageCache().find(key, std::time(nullptr));
  if (!page) return false;
  if (!contentStampCurrent(page->stamp)) {
    pageCache().drop(key, page);
    return false;
  }
  static auto& hits = metrics::counter("ostrivo_page_cache_hits_total");
  hits.fetch_add(1, std::memory_order_relaxed);
  answerKept(ctx, *page);
  if (livePreviewOn()) noteLivePreviewPage(ctx, page->stamp);
  return true;
}

}  // namespace

void configurePageCache(std::size_t capacityBytes) { pageCache().configure(capacityBytes); }

std::size_t pageCacheMemory() { return pageCache().used(); }

Handler keptPage(Handler render) {
  return [render = std::move(render)](Context& ctx) {
    if (!ctx.isGetOrHead() || !pageCache().enabled()) {
      ctx.deferred = [render](Context& c) { renderGenerated(c, render); };
      return;
    }
    std::string key = pageKey(ctx);
    if (answeredFromMemory(ctx, key)) return;
    ctx.deferred = [render, key = std::move(key)](Context& c) { renderAndKeep(c, render, key); };
  };
}

void answerKeptPage(Context& ctx, const Handler& render) {
  if (!ctx.isGetOrHead() || !pageCache().enabled()) return renderGenerated(ctx, render);
  std::string key = pageKey(ctx);
  if (!answeredFromMemory(ctx, key)) renderAndKeep(ctx, render, key);
}

}  // namespace ostrivo
