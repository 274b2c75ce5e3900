// Start-up in its fixed order, and the route table.
#include "prelude.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "live/drell.hpp"
#include "live/hub.hpp"
#include "live/hub_client.hpp"
#include "pages/upload.hpp"
#include "platform/process.hpp"
#include "platform/watcher.hpp"
#include "server/config.hpp"
#include "server/core_handlers.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/log.hpp"
#include "server/router.hpp"
#include "server/static_files.hpp"
#include "server/templates.hpp"
#include "server/tls.hpp"
#include "pages/movie_page.hpp"
#include "pages/product_page.hpp"
#include "services/settings.hpp"
#include "site/listing_pages.hpp"
#include "site/middle.hpp"
#include "site/site.hpp"
#include "services/myauth/myauth.hpp"
#include "services/quarn/quarn.hpp"
#include "services/whisper/accounts.hpp"
#include "services/whisper/messages.hpp"
#include "services/whisper/storage.hpp"

using namespace ostrivo;

namespace {

// Directories holding favicon.ico, and links to directories, in name order.
std::vector<std::string> siteMountNames() {
  DIR* dir = ::opendir(".");
  if (!dir) {
    logLine(std::string("open .: ") + std::strerror(errno));
    std::exit(1);
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {}, target {};
    if (::lstat(name.c_str(), &own) != 0) continue;
    if (S_ISDIR(own.st_mode)) {
      if (::access((name + "/favicon.ico").c_str(), F_OK) == 0) names.push_back(name);
    } else if (S_ISLNK(own.st_mode) && ::stat(name.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  preparePlatform();
  std::string executablePath = argc > 0 ? argv[0] : "ostrivo";

  // 1. The watcher comes first: without it nothing starts.
  Watcher watcher;
  if (!watcher.ok()) {
    logLine("wacher init error");
    return 0;
  }
  // 2-3. Ports.
  sysConfig config;
  config.getConf("conf.yaml");
  Settings settings = Settings::read("conf.yaml");
  // The services' settings, with any secret generated now: a file made later
  // would show up as an event of the watched working directory.
  serviceSettings();
  std::string httpListenAddress = ":" + std::to_string(config.HttpPort);
  std::string httpsListenAddress = ":" + std::to_string(config.HttpsPort);
  logLine("Listening:" + httpListenAddress);
  logLine("Listening:" + httpsListenAddress);

  // 4-14. The router: middleware chain, templates, mounts and routes.
  Router router;
  try {
    router.setNotFound(func404);
    loadTemplates();
    router.use(middle);
    for (const std::string& name : siteMountNames()) {
      router.use(makeStaticMount("/" + name, name));
      logLine(name);
    }
    router.use(limitRequestSize);
    router.use(uploadMount(makeStaticMount("/upload", "upload")));
    router.handle({http::verb::get, http::verb::head}, "/fixed/*filepath", serveEmbedded);
    router.handle({http::verb::get}, "/favicon.ico", getFavicon);
    // Listing pages.
    // They relocate changed assets before answering: disk work for the workers.
    router.handle({http::verb::get}, "/", pages, Run::OnWorkers);
    router.handle({http::verb::get}, "/pages/:lang", pages, Run::OnWorkers);
    router.handle({http::verb::get}, "/pages1", pages1, Run::OnWorkers);
    router.handle({http::verb::get}, "/pages1/:lang", pages1, Run::OnWorkers);
    router.handle({http::verb::get}, "/pages2", pages2, Run::OnWorkers);
    router.handle({http::verb::get}, "/pages2/:lang", pages2, Run::OnWorkers);
    // Product and movie pages.
    // Generating a download list writes files and may wait for another request's generation.
    router.handle({http::verb::get}, "/page/:lang/:product", page, Run::OnWorkers);
    router.handle({http::verb::get}, "/movie/:lang/:product", movie);
    router.use(middleEnableAuthorization);
    // Site login and link directory.
    router.handle({http::verb::post}, "/login", myauth::Login, Run::OnWorkers);
    router.handle({http::verb::get}, "/quarn", quarn::GetQuarnAll, Run::OnWorkers);
    router.handle({http::verb::put}, "/quarn", quarn::PutQuarn, Run::OnWorkers);
    router.handle({http::verb::delete_}, "/quarn/:id", quarn::DelQuarn, Run::OnWorkers);
    router.handle({http::verb::put}, "/quarnVisit/:id", quarn::VisitQuarn, Run::OnWorkers);
    // Upload.
    router.handle({http::verb::post}, "/upload", upload, Run::Inline, Body::Streamed);
    // Whisper.
    router.handle({http::verb::get}, "/whisper", whisper::Get, Run::OnWorkers);
    router.handle({http::verb::post}, "/whisper", whisper::Post, Run::OnWorkers);
    router.handle({http::verb::post}, "/whisperLogin", whisper::Login, Run::OnWorkers);
  } catch (const std::exception& e) {
    logLine(e.what());
    return 1;
  }

  // 15. The WebSocket hub and its route.
  auto hub = newHub();
  router.handle({http::verb::get, http::verb::post, http::verb::put, http::verb::patch, http::verb::head,
                 http::verb::options, http::verb::delete_, http::verb::connect, http::verb::trace},
                "/ws", [hub](Context& ctx) { serveGinWs(hub, ctx); });
  hub->start();

  // 16. The listeners share the router; networking runs on one thread per core.
  setPrimaryDomain(settings.domain);
  auto tls = makeTlsContext(settings.tlsMinVersion);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto http = std::make_shared<HttpServer>(io, router, ServerOptions{"http", static_cast<unsigned short>(config.HttpPort), nullptr, kRequestBodyLimit});
  auto https = std::make_shared<HttpServer>(io, router, ServerOptions{"https", static_cast<unsigned short>(config.HttpsPort), tls.get(), kRequestBodyLimit});
  https->start();
  http->start();
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> ioThreads;
  for (unsigned i = 0; i < threads; ++i) ioThreads.emplace_back([&io] { io.run(); });

  // 18-19. Watch the status file and the working directory.
  logLine(DrellChainTxtFile);
  if (!watcher.addFile(DrellChainTxtFile).empty()) {
    logLine("watcher add error");
  } else {
    // Load and push the chain status.
    DrellParseChainTxtFile(DrellChainTxtFile);
    SendToAllWebSocket(DrellGetChainInfoList());
  }
  if (!watcher.addDirectory(".").empty())
    logLine("watcher added current directory error!");
  else
    logLine("watching working directory");

  // 20. Open the whisper database.
  whisper::DatabaseOpen();

  logLine("######### ready ##########");
  EventLoop loop{watcher, executablePath, {http, https}, {}};
  // What the hub and the services do at the loop's moments.
  loop.hooks.tick = [] {
    using namespace std::chrono;
    InfoTick tick{"TimeTick", duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()};
    std::string message = makeJson(tick);
    if (!message.empty()) SendToAllWebSocket(std::move(message));
  };
  loop.hooks.reloadChainStatus = [] {
    DrellParseChainTxtFile(DrellChainTxtFile);
    SendToAllWebSocket(DrellGetChainInfoList());
  };
  loop.hooks.stopHub = [hub] { hub->exit(); };
  loop.hooks.whisperSweep = whisper::DatabaseClear;
  loop.hooks.closeWhisperDatabase = whisper::DatabaseClose;
  bool reboot = loop.run();
  loop.shutdownAndExit(reboot);
}
