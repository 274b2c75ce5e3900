// Start-up in its fixed order, and the route table.
#include "prelude.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include <unistd.h>

#include "acme/renewal.hpp"
#include "acme/settings.hpp"
#include "app/command_line.hpp"
#include "app/main_loop.hpp"
#include "app/server_settings.hpp"
#include "app/settings_table.hpp"
#include "app/start_failure.hpp"
#include "app/status_page.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/settings.hpp"
#include "base/worker_pool.hpp"
#include "handlers/acme_challenge.hpp"
#include "handlers/cross_origin.hpp"
#include "handlers/https_policy.hpp"
#include "handlers/not_found.hpp"
#include "handlers/size_limit.hpp"
#include "handlers/static_files.hpp"
#include "handlers/templates.hpp"
#include "handlers/upload_protection.hpp"
#include "http/access_log.hpp"
#include "http/client_address.hpp"
#include "http/router.hpp"
#include "live/drell.hpp"
#include "live/hub.hpp"
#include "live/hub_client.hpp"
#include "net/network_loops.hpp"
#include "net/tls.hpp"
#include "pages/directory_index.hpp"
#include "pages/listing_pages.hpp"
#include "pages/live_preview.hpp"
#include "pages/movie_page.hpp"
#include "pages/page_cache.hpp"
#include "pages/product_page.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/watcher.hpp"
#include "server/http_server.hpp"
#include "services/database.hpp"
#include "services/myauth/myauth.hpp"
#include "services/quarn/quarn.hpp"
#include "services/settings.hpp"
#include "services/whisper/accounts.hpp"
#include "services/whisper/messages.hpp"
#include "services/whisper/storage.hpp"
#include "site/site.hpp"
#include "upload/upload.hpp"

using namespace ostrivo;

namespace {

// Directories holding favicon.ico, and links to directories, in name order;
// never the upload directory, whose files its own mount serves.
std::vector<std::string> siteMountNames() {
  auto entries = listEntries(".");
  if (!entries) {
    logLine(std::string("open .: ") + std::strerror(errno));
    std::exit(1);
  }
  std::vector<std::string> names;
  for (const DirEntry& entry : *entries) {
    if (!entry.hasInfo || !entry.info.isDirectory || entry.name == kUploadDirectory) continue;
    if (entry.info.isLink || pathExists(entry.name + "/favicon.ico")) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Which trees are answered from the content snapshot, which from the disk
// and why.
void logContentSnapshotTrees(std::vector<std::string> trees) {
  trees.insert(trees.begin(), ".");
  trees.push_back("upload");
  for (const std::string& tree : trees) {
    std::string whyNot = contentSnapshotWhyNot(tree);
    if (whyNot.empty()) logLine("content snapshot: " + tree + " is served from memory");
    else logLine("content snapshot: " + tree + " is read from the disk: " + whyNot);
  }
}

// The line after the ready line: where to look first.
std::string addressesToOpen(const ServerSettings& settings) {
  auto address = [&settings](const char* scheme, long long port, long long usual) {
    return std::string(scheme) + "://" + settings.domain + (port == usual ? "" : ":" + std::to_string(port)) + "/";
  };
  return "open " + address("http", settings.ports.httpPort, 80) + " or " +
         address("https", settings.ports.httpsPort, 443);
}

}  // namespace

int main(int argc, char** argv) {
  // Every reading of settings, --check's too, judges by the one table.
  useSettingDeclarations(settingTable());
  std::string executablePath = argc > 0 ? argv[0] : "ostrivo";
  if (auto status = runCommandLine(argc, argv, executablePath)) return *status;
  preparePlatform();
  startLogWriter();
  reportRefusedWrites([](const std::string& path) {
    logLineNotReplayed("write refused: " + path + " would go through a link that leaves the working directory");
  });

  // The watcher comes first: without it nothing starts.
  Watcher watcher;
  if (!watcher.ok()) {
    logLine("wacher init error");  // the log text is kept as it is, misspelt
    return 1;
  }
  // The settings, read once. The services' secrets are generated now: a file
  // made later would show up as an event of the watched working directory.
  // Without conf.yaml every setting has its default; a mistake in it (a
  // syntax error, a misspelt key, a value not allowed) stops the start with
  // every mistake listed, rather than serve with defaults nobody chose.
  SettingsFile conf = SettingsFile::read("conf.yaml");
  if (!logStartSettingProblems(conf)) return 1;
  ServerSettings settings = ServerSettings::from(conf);
  setServiceSettings(readServiceSettings(conf, settings.domain, "secrets.yaml"));
  setUploadReserve(UploadReserve::from(conf));
  // The content snapshot, before anything reads the tree.
  if (std::string failed = configureContentSnapshot(settings.contentCache, settings.contentCacheMib << 20);
      !failed.empty())
    logLine("content snapshot unavailable, every read goes to the disk: " + failed);
  // Rendered pages are kept only beside the snapshot (its generation tells
  // when they are stale), in a quarter of its memory bound.
  configurePageCache(settings.contentCache ? (settings.contentCacheMib << 20) / 4 : 0);
  if (settings.workerThreads) setWorkerThreads(settings.workerThreads);
  const ListenPorts& ports = settings.ports;
  std::string httpListenAddress = ListenPorts::shown(ports.httpAddress, ports.httpPort);
  std::string httpsListenAddress = ListenPorts::shown(ports.httpsAddress, ports.httpsPort);
  logLine("Listening:" + httpListenAddress);
  logLine("Listening:" + httpsListenAddress);

  // The router: two middleware chains, templates, mounts and routes.
  Router router;
  auto hub = newHub(chainStatusFrame);
  try {
    loadTemplates();
    // The site chain: every page, file and mount. In this order: the
    // "/pub/" alias, the directory index page, the no-cache header, one
    // static mount per site directory, the request size limit, the upload
    // directory's mount.
    MiddlewareChain siteChain{resolvePubAlias, answerDirectoryIndex, addNoCacheHeader};
    const std::vector<std::string> mountNames = siteMountNames();
    for (const std::string& name : mountNames) {
      siteChain.push_back(makeStaticMount("/" + name, name));
      logLine(name);
    }
    siteChain.push_back(limitRequestSize);
    siteChain.push_back(makeStaticMount("/upload", std::string(kUploadDirectory)));
    // The service chain: the site chain, then the cross-origin headers. The
    // services, the upload, the push channel and unknown paths run it.
    MiddlewareChain serviceChain = siteChain;
    serviceChain.push_back(allowCrossOrigin);
    logContentSnapshotTrees(mountNames);

    // ACME HTTP-01 validations come before every route and middleware.
    // Then the HTTPS policy: the redirect to HTTPS and the HSTS header.
    router.setPreRoute([policy = HttpsPolicy::from(conf, ports.httpsPort, settings.domain)](Context& ctx) {
      return answerAcmeHttpChallenge(ctx) && applyHttpsPolicy(policy, ctx);
    });
    router.setNotFound(serviceChain, answerNotFound);
    router.handle({Method::Get, Method::Head}, "/fixed/*filepath", siteChain, serveEmbedded);
    router.handle({Method::Get}, "/favicon.ico", siteChain, serveFavicon);
    // Pages: a kept page is answered at once; a render runs on the workers
    // (listing pages relocate changed assets, product pages generate
    // download lists and may wait for another request's generation).
    router.handle({Method::Get}, "/", siteChain, keptPage(serveHomeListing));
    router.handle({Method::Get}, "/pages/:lang", siteChain, keptPage(serveHomeListing));
    router.handle({Method::Get}, "/pages1", siteChain, keptPage(serveListingGroup1));
    router.handle({Method::Get}, "/pages1/:lang", siteChain, keptPage(serveListingGroup1));
    router.handle({Method::Get}, "/pages2", siteChain, keptPage(serveListingGroup2));
    router.handle({Method::Get}, "/pages2/:lang", siteChain, keptPage(serveListingGroup2));
    router.handle({Method::Get}, "/page/:lang/:product", siteChain, keptPage(serveProductPage));
    router.handle({Method::Get}, "/movie/:lang/:product", siteChain, keptPage(serveMoviePage));
    // Site login and link directory.
    router.handle({Method::Post}, "/login", serviceChain, myauth::Login, Run::OnWorkers);
    router.handle({Method::Get}, "/quarn", serviceChain, quarn::listLinks, Run::OnWorkers);
    router.handle({Method::Put}, "/quarn", serviceChain, quarn::putLink, Run::OnWorkers);
    router.handle({Method::Delete}, "/quarn/:id", serviceChain, quarn::deleteLink, Run::OnWorkers);
    router.handle({Method::Put}, "/quarnVisit/:id", serviceChain, quarn::countVisit, Run::OnWorkers);
    // Upload.
    router.handle({Method::Post}, "/upload", serviceChain, upload, Run::Inline, Body::Streamed);
    // Whisper.
    router.handle({Method::Get}, "/whisper", serviceChain, whisper::Get, Run::OnWorkers);
    router.handle({Method::Post}, "/whisper", serviceChain, whisper::Post, Run::OnWorkers);
    router.handle({Method::Post}, "/whisperLogin", serviceChain, whisper::Login, Run::OnWorkers);
    // The push channel, for every method.
    router.handle({Method::Get, Method::Post, Method::Put, Method::Patch, Method::Head, Method::Options, Method::Delete,
                   Method::Connect, Method::Trace},
                  "/ws", serviceChain, [hub, ping = PingTimings{settings.webSocketPingPeriod}](Context& ctx) {
                    serveWebSocket(hub, ctx, ping);
                  });
    // Live preview: its change streams compare the content snapshot's
    // generations, so it needs the snapshot.
    if (settings.livePreview) {
      if (std::string whyNot = contentSnapshotWhyNot("."); !whyNot.empty()) {
        logLine("live_preview is off: it needs the content snapshot: " + whyNot);
        settings.livePreview = false;
      } else {
        router.handle({Method::Get}, "/_preview", siteChain, serveLivePreview);
      }
    }
  } catch (const std::exception& e) {
    logLine(e.what());
    return 1;
  }
  hub->start();

  // The listeners share the router; networking runs on one event loop per
  // thread (`net_threads`, one per core by default).
  setPrimaryDomain(settings.domain);
  auto tls = makeTlsContext(settings.tlsMinVersion, settings.http2);
  NetworkLoops network(settings.netThreads);
  logLine("networking threads: " + std::to_string(network.size()) +
          (settings.netThreads ? " (net_threads)" : " (the CPUs this process may use)"));
  if (settings.livePreview) {
    // The streams' check runs on the first loop; each stream's writes run on its own connection's.
    startLivePreview(network.first());
    logLine("live preview: on; every generated page reloads itself when what it was built from changes");
  }
  // The default budget is what the open-file limit leaves once the loops
  // hold their own descriptors, and the listening sockets (one per loop and
  // port, and the status page's) are counted too.
  std::uint64_t budgetLimit = settings.maxConnections;
  if (!settings.maxConnectionsGiven)
    budgetLimit = defaultMaxConnections(openFileLimit(), openDescriptors() + 2 * network.loops().size() + 1);
  logf("connection budget: %llu descriptors (open-file limit %llu)", static_cast<unsigned long long>(budgetLimit),
       static_cast<unsigned long long>(openFileLimit()));
  auto budget = std::make_shared<ConnectionBudget>(budgetLimit, settings.perClient);
  // Who may say who the client is: balancers by the PROXY protocol, proxies
  // by X-Forwarded-For or Forwarded.
  std::vector<std::string> balancers;
  conf.take("proxy_protocol", balancers);
  auto proxyFrom = std::make_shared<const AddressRanges>(AddressRanges::of(balancers));
  if (!proxyFrom->empty()) logLine("proxy_protocol: connections from " + std::to_string(balancers.size()) +
                                   " address ranges must begin with a PROXY protocol header naming the client");
  trustProxies(trustedProxiesFrom(conf));
  auto http = std::make_shared<HttpServer>(network.loops(), router,
                                           ServerOptions{.name = "http",
                                                         .port = static_cast<unsigned short>(ports.httpPort),
                                                         .address = ports.httpAddress,
                                                         .timeouts = settings.timeouts,
                                                         .minimumRate = settings.minimumRate,
                                                         .budget = budget,
                                                         .proxyFrom = proxyFrom});
  auto https = std::make_shared<HttpServer>(
      network.loops(), router,
      ServerOptions{.name = "https",
                    .port = static_cast<unsigned short>(ports.httpsPort),
                    .address = ports.httpsAddress,
                    .tls = tls.get(),
                    .timeouts = settings.timeouts,
                    .minimumRate = settings.minimumRate,
                    .budget = budget,
                    .proxyFrom = proxyFrom,
                    .http2 = settings.http2,
                    .http2MaxStreams = static_cast<std::uint32_t>(settings.http2MaxStreams),
                    .http3 = settings.http3});
  // The access log, written by the log writer thread; a file that cannot be
  // opened stops the start like a port that cannot be had.
  if (std::string failed = startAccessLog(AccessLogSettings::from(conf), static_cast<unsigned short>(ports.httpPort),
                                          static_cast<unsigned short>(ports.httpsPort));
      !failed.empty()) {
    logLine("access_log: cannot open " + failed + "; the server does not start");
    flushLog(kLogFlushLimitAtExit);
    ::_exit(1);
  }
  // A port that cannot be had stops the start: a server that listens on
  // less than it was told to must not say it is ready (nor tell the service
  // manager), so that the failure shows and a restart policy applies.
  for (auto [server, name, address, port] :
       {std::tuple{https.get(), "https", httpsListenAddress, ports.httpsPort},
        std::tuple{http.get(), "http", httpListenAddress, ports.httpPort}}) {
    if (beast::error_code failed = server->start()) {
      bool udp = server->failedOverUdp();
      logLine(listenFailureLine(name, address, port, failed.value(),
                                udp ? failed.message() + " over UDP (HTTP/3)" : failed.message(),
                                runningExecutable(executablePath), udp));
      flushLog(kLogFlushLimitAtExit);
      ::_exit(1);
    }
  }
  // Automatic certificates: ordered and renewed in the background once the
  // listeners can answer the CA's challenges; nothing here waits for the CA.
  acme::startCertificateRenewal(acme::AcmeSettings::from(conf), settings.domain);
  // The status page, on its own address; the server runs without it when
  // that address cannot be had.
  std::shared_ptr<StatusPage> statusPage;
  if (!settings.statusListen.empty()) {
    statusPage = startStatusPage(network.first(), settings.statusListen);
    metrics::addGauge("ostrivo_open_connections", "Open HTTP connections, by listener.", [http, https] {
      return std::vector<std::pair<std::string, double>>{
          {"listener=\"http\"", static_cast<double>(http->openConnections())},
          {"listener=\"https\"", static_cast<double>(https->openConnections())}};
    });
    metrics::addGauge("ostrivo_budget_descriptors",
                      "Descriptors counted by the budget: connections of every kind and the files answers hold.",
                      [budget] {
                        return std::vector<std::pair<std::string, double>>{{"", static_cast<double>(budget->open())}};
                      });
    metrics::addGauge("ostrivo_websocket_clients", "WebSocket clients of the push channel.", [hub] {
      return std::vector<std::pair<std::string, double>>{{"", static_cast<double>(hub->clientCount())}};
    });
    metrics::addGauge("ostrivo_content_snapshot_bytes", "Memory held by the content snapshot.", [] {
      return std::vector<std::pair<std::string, double>>{{"", static_cast<double>(contentSnapshotMemory())}};
    });
    metrics::addGauge("ostrivo_page_cache_bytes", "Memory held by the rendered pages kept.", [] {
      return std::vector<std::pair<std::string, double>>{{"", static_cast<double>(pageCacheMemory())}};
    });
  }
  network.start();

  // Watch the status file and the working directory.
  logLine(kChainStatusFile);
  if (!watcher.addFile(kChainStatusFile).empty()) {
    logLine("watcher add error");
  } else {
    // Load and push the chain status.
    loadChainStatus(kChainStatusFile);
    broadcastToWebSockets(chainStatusMessage());
  }
  if (!watcher.addDirectory(".").empty()) logLine("watcher added current directory error!");
  else logLine("watching working directory");

  // Open the whisper database.
  whisper::openDatabase();

  logLine("######### ready ##########");
  logLine(addressesToOpen(settings));
  tellServiceManager("READY=1");
  MainLoop loop{watcher, executablePath, {http, https}, kChainStatusFile, {}};
  // What the hub and the services do at the loop's moments. Database work
  // runs on the workers: the tick never waits on the database.
  auto closeIdleDatabaseConnections =
      onWorkersOneAtATime([] { Database::closeIdleConnections(std::chrono::seconds(5)); });
  loop.hooks.eachTick = [closeIdleDatabaseConnections] {
    std::string message = makeJson(InfoTick{"TimeTick", nowMillis()});
    if (!message.empty()) broadcastToWebSockets(std::move(message));
    // Pooled database connections live while traffic uses them.
    closeIdleDatabaseConnections();
  };
  loop.hooks.statusFileChanged = [] {
    loadChainStatus(kChainStatusFile);
    broadcastToWebSockets(chainStatusMessage());
  };
  // Of several instances on one database, one sweeps.
  if (serviceSettings().whisperSweep) loop.hooks.every61stTick = onWorkersOneAtATime(whisper::sweepExpired);
  else logLine("whisper_sweep is off: this instance leaves the expiry sweep to another");
  loop.hooks.beforeShutdown = whisper::closeDatabase;
  loop.hooks.shutdownStarted = [hub] { hub->exit(); };
  // Renewed certificates (certbot's deploy hook, systemctl reload) take
  // effect without a restart; connections and the hub stay.
  loop.hooks.reload = [] {
    dropTlsCertificates();
    logLine("SIGHUP: certificate cache dropped; each name's certificate files are read again at its next handshake");
  };
  bool reboot = loop.run();
  loop.shutdownAndExit(reboot);
}
