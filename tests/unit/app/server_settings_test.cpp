// The server's settings as conf.yaml gives them, judged by the table the
// application assembles: unknown keys once every reader has taken its own
// (the services' too, as start-up reads them), each value judged by its
// declaration, the ports, HTTP/2, the timeouts and the connection budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/server_settings.hpp"
#include "base/settings.hpp"
#include "net/connection_budget.hpp"
#include "net/settings.hpp"
#include "services/settings.hpp"

using namespace ostrivo;

// Parses short conf.yaml texts from memory and checks the two things that come out: the values the
// readers take, and the problems or unknown keys the SettingsFile reports. A text goes through
// SettingsFile::parse, then readers such as ServerSettings::from take their keys from it. A
// refused value leaves the default in the reader's result, while the complaint stays with the
// file, so tests that need both keep the file in a variable. The judging uses the declarations
// that a global test environment hands over before the first test runs.
TEST(Settings, KeysThatNoReaderAsksForAreUnknown) {
  SettingsFile file = SettingsFile::parse(
      "http: 8080\nhtps: 8443\nstatus_listen: \"127.0.0.1:9145\"\nwhisper_sweep: false\ndb_hots: x\n"
      "site_token_key: k\n");
  EXPECT_TRUE(file.parsed());
  ServerSettings server = ServerSettings::from(file);
  // Both readers must run before unknownKeys() is asked, because a key counts as known there once
  // a reader has taken it. Without this call whisper_sweep and site_token_key would be left over
  // beside the two misspelt keys.
  ServiceSettings services = takeServiceSettings(file, server.domain);
  EXPECT_EQ(server.statusListen, "127.0.0.1:9145");
  EXPECT_FALSE(services.whisperSweep);
  EXPECT_EQ(services.siteTokenKey, "k");
  EXPECT_EQ(file.unknownKeys(), (std::vector<std::string>{"htps", "db_hots"}));
  const ServiceSettings defaults;
  EXPECT_TRUE(defaults.whisperSweep);  // on unless turned off
  // Broken syntax is what makes parsed() false. An empty text is a valid file that sets nothing.
  EXPECT_FALSE(SettingsFile::parse("[unclosed\n").parsed());
  EXPECT_TRUE(SettingsFile::parse("").parsed());
}

// The problems must come in the order of the file's lines and match in number, so a complaint too
// many fails a row just as a missing one does.
TEST(Settings, EachValueJudgedByItsDeclarationWithItsLine) {
  struct Case {
    const char* text;
    std::vector<std::string> problems;  // "line key: words the message holds"
    // True when at least one of the row's problems stops the start. A bad tls_min_version does,
    // while a bad port or timeout is reported without that mark.
    bool stopsStart;
  } cases[] = {
      {"http: 8080\nhttps: 8443\ntls_min_version: \"1.3\"\nstatus_listen: \":9145\"\nheader_timeout: 0.5\n"
       "whisper_sweep: no\nworker_threads: 1024\ndb_password_quarn:\n",
       {},
       false},
      {"http: eighty\nhttps: 99999\n",
       {"1 http: \"eighty\" is not allowed; allowed: a port number from 1 to 65535",
        "2 https: \"99999\" is not allowed"},
       false},
      {"# comment\n\ntls_min_version: \"TLSv1.3\"\n", {"3 tls_min_version: allowed: one of \"1.0\", \"1.1\""}, true},
      {"tls_min_version: \"1.4\"\n", {"1 tls_min_version: \"1.4\" is not allowed"}, true},
      {"status_listen: 9145\n", {"1 status_listen: \"9145\" is not allowed; allowed: \"address:port\""}, false},
      {"header_timeout: -1\nidle_timeout: soon\nworker_threads: 1025\nmax_connections: 0\n",
       {"1 header_timeout: seconds above 0", "2 idle_timeout: \"soon\"", "3 worker_threads: from 1 to 1024",
        "4 max_connections: \"0\""},
       false},
      {"content_cache: maybe\ndomain: [a, b]\n",
       {"1 content_cache: true or false", "2 domain: a list is not allowed"},
       false},
      {"domian: example.org\nheader_timout: 5\nhtps: 1\nfoo: bar\n",
       {"1 domian: unknown setting \"domian\" (did you mean domain?)",
        "2 header_timout: (did you mean header_timeout?)", "3 htps: (did you mean https?)",
        "4 foo: unknown setting \"foo\""},
       false},
  };
  for (const auto& c : cases) {
    std::vector<SettingProblem> found = SettingsFile::parse(c.text).problems();
    // This has to be an ASSERT: the loop below uses found's index on c.problems and would read
    // past its end if more problems were found than expected.
    ASSERT_EQ(found.size(), c.problems.size()) << c.text;
    bool stops = false;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const std::string& want = c.problems[i];
      // For "2 https: ..." the space is at 1 and the first ": " at 7, so the line is "2" and the
      // key is the 5 characters from index 2. Later colons stay in the words.
      std::size_t space = want.find(' '), colon = want.find(": ");
      EXPECT_EQ(std::to_string(found[i].line), want.substr(0, space)) << c.text;
      EXPECT_EQ(found[i].key, want.substr(space + 1, colon - space - 1)) << c.text;
      // The braced list owns the substring for as long as the loop runs, which keeps the view
      // valid. A string_view set directly from substr() would dangle.
      for (std::string_view words : {want.substr(colon + 2)}) {
        // Each piece between "; " must be in the message.
        std::size_t at = 0;
        // Words such as "is not allowed; allowed: a port number" are looked up as two separate
        // pieces, so the message may hold more text around them. The last piece has no "; " after
        // it and ends the loop through the break.
        while (at <= words.size()) {
          std::size_t end = words.find("; ", at);
          std::string piece(words.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
          EXPECT_NE(found[i].message.find(piece), std::string::npos) << found[i].message << " lacks " << piece;
          if (end == std::string_view::npos) break;
          at = end + 2;
        }
      }
      // One stopping problem is enough, wherever it stands among the others.
      stops = stops || found[i].stopsStart;
    }
    EXPECT_EQ(stops, c.stopsStart) << c.text;
  }
  // A value that is not allowed leaves the default in the server's settings.
  ServerSettings settings = ServerSettings::from(SettingsFile::parse("header_timeout: -1\nworker_threads: 5000\n"));
  EXPECT_EQ(settings.timeouts.header, std::chrono::milliseconds(60000));
  // 5000 is above the 1024 that the declaration allows, so the count stays at its default of 0.
  EXPECT_EQ(settings.workerThreads, 0u);
}

// readFrom takes http first and https second, and gives up at the first bad value. With "http:
// eighty" the valid 8443 is therefore never taken and https stays at 443. Keys that are not its
// own, such as foreign, do not make it fail.
TEST(Settings, PortsInOrderAndOtherKeysLeftToTheirReaders) {
  struct Case {
    const char* text;
    long long http, https;
    bool ok;
  } cases[] = {
      {"http: 8080\nhttps: 8443\n", 8080, 8443, true},
      {"http: 8080\nforeign: [1, 2]\n", 8080, 443, true},
      {"", 80, 443, true},
      {"http: eighty\nhttps: 8443\n", 80, 443, false},  // a wrong type stops the rest
      {"https: 8443\nhttp: [1]\n", 80, 443, false},     // in field order, whatever the file's order
      {"- just\n- a list\n", 80, 443, true},            // not a mapping: nothing is set
  };
  for (const auto& c : cases) {
    // Fresh ports for each row, so that 80 and 443 show which fields were left untouched.
    ListenPorts ports;
    EXPECT_EQ(ports.readFrom(SettingsFile::parse(c.text)), c.ok) << c.text;
    EXPECT_EQ(ports.httpPort, c.http) << c.text;
    EXPECT_EQ(ports.httpsPort, c.https) << c.text;
  }
  SettingsFile file = SettingsFile::parse("domain: example.org\ntls_min_version: [1]\ndb_port: 3307\n");
  ServerSettings settings = ServerSettings::from(file);
  EXPECT_EQ(settings.domain, "example.org");
  EXPECT_EQ(settings.tlsMinVersion, "1.2");  // the bad value leaves the default
  unsigned port = 0;
  // The server's reader has already been through this file, yet a key it does not use can still be
  // taken by another reader. A key that the file lacks gives false.
  EXPECT_TRUE(file.take("db_port", port));
  EXPECT_EQ(port, 3307u);
  EXPECT_FALSE(file.take("db_host", port));
}

// The stream limit takes 7 but neither 0 nor 10001. A refused limit falls back to 100 and is not
// clamped to the nearest allowed number.
TEST(Settings, Http2IsOffByDefaultAndItsStreamLimitIsBounded) {
  ServerSettings defaults = ServerSettings::from(SettingsFile::parse(""));
  EXPECT_FALSE(defaults.http2);
  EXPECT_EQ(defaults.http2MaxStreams, 100u);
  ServerSettings set = ServerSettings::from(SettingsFile::parse("http2: true\nhttp2_max_streams: 7\n"));
  EXPECT_TRUE(set.http2);
  EXPECT_EQ(set.http2MaxStreams, 7u);
  // Values the declarations do not allow leave the defaults and are named.
  for (const char* text :
       {"http2: maybe\nhttp2_max_streams: 0\n", "http2_max_streams: 10001\n", "http2_max_streams: many\n"}) {
    SettingsFile file = SettingsFile::parse(text);
    ServerSettings bad = ServerSettings::from(file);
    EXPECT_FALSE(bad.http2) << text;
    EXPECT_EQ(bad.http2MaxStreams, 100u) << text;
    // The defaults alone would not tell a refused value from one that was quietly ignored, so the
    // file must also hold a problem.
    EXPECT_FALSE(file.problems().empty()) << text;
  }
}

TEST(Settings, Http3IsOffByDefaultAndTakesOnlyAFlag) {
  EXPECT_FALSE(ServerSettings::from(SettingsFile::parse("")).http3);
  EXPECT_TRUE(ServerSettings::from(SettingsFile::parse("http3: true\n")).http3);
  EXPECT_FALSE(ServerSettings::from(SettingsFile::parse("http3: false\n")).http3);
  // Neither a number nor a longer phrase that begins with "yes" is read as true.
  for (const char* text : {"http3: yes please\n", "http3: 3\n"}) {
    SettingsFile file = SettingsFile::parse(text);
    EXPECT_FALSE(ServerSettings::from(file).http3) << text;
    EXPECT_FALSE(file.problems().empty()) << text;
  }
}

// The file gives seconds, fractions included, and the settings hold milliseconds: 1.5 becomes
// 1500. Each timeout is judged by itself, so the bad ones in the second text do not disturb the
// good ones.
TEST(Settings, ConnectionTimeoutsInSecondsAndTheConnectionBudget) {
  using std::chrono::milliseconds;
  ServerSettings defaults = ServerSettings::from(SettingsFile::parse(""));
  EXPECT_EQ(defaults.timeouts.header, milliseconds(60000));
  EXPECT_EQ(defaults.timeouts.idle, milliseconds(75000));
  EXPECT_EQ(defaults.timeouts.body, milliseconds(60000));
  EXPECT_EQ(defaults.timeouts.send, milliseconds(60000));
  EXPECT_EQ(defaults.timeouts.tlsHandshake, milliseconds(10000));
  EXPECT_GE(defaults.maxConnections, 1u);

  ServerSettings set = ServerSettings::from(SettingsFile::parse(
      "header_timeout: 2\nidle_timeout: 1.5\nbody_timeout: 0\nsend_timeout: soon\ntls_handshake_timeout: -3\n"
      "max_connections: 8\n"));
  EXPECT_EQ(set.timeouts.header, milliseconds(2000));
  EXPECT_EQ(set.timeouts.idle, milliseconds(1500));
  // Zero, negative and non-numbers leave the default.
  EXPECT_EQ(set.timeouts.body, milliseconds(60000));
  EXPECT_EQ(set.timeouts.send, milliseconds(60000));
  EXPECT_EQ(set.timeouts.tlsHandshake, milliseconds(10000));
  EXPECT_EQ(set.maxConnections, 8u);
  // Compared with the default found above and not with a fixed number; of that default the test
  // only asks that it be at least 1.
  EXPECT_EQ(ServerSettings::from(SettingsFile::parse("max_connections: 0\n")).maxConnections, defaults.maxConnections);

  struct Case {
    // The budget is the limit less a reserve, the larger of 64 and an eighth of the limit. For 256
    // an eighth is only 32, so 64 is kept back and 192 remain; for 1024 it is 128, leaving 896. A
    // limit of 64 would leave nothing and is halved, and a limit of 1 still gives 1.
    std::uint64_t limit, budget;
  } cases[] = {
      {256, 192},         // the reserve is at least 64
      {1024, 896},        // and an eighth of larger limits
      {65536, 57344},     //
      {1048576, 917504},  //
      {64, 32},           // no room for the reserve: half
      {1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultMaxConnections(c.limit), c.budget) << c.limit;
}
