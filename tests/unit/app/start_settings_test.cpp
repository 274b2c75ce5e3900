// What the start makes of the working directory's conf.yaml: every mistake
// is found with its line (a syntax error with its column too) and stops the
// start; the listeners' values take a port or an address with its port; and
// the line said when a port cannot be had.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/server_settings.hpp"
#include "app/start_failure.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "net/settings.hpp"

using namespace ostrivo;

// Follows conf.yaml from its text to what the operator gets to read at start-up.
// SettingsFile::parse gathers the mistakes, logStartSettingProblems logs them and answers whether
// the start may go on, and ListenPorts turns the listeners' values into an address and a port.
// When a port cannot be opened, listenFailureLine builds the line from the port and the errno
// value. A LogCapture has to exist before the call whose lines it is to hold.
TEST(StartSettings, EveryMistakeIsSaidWithItsLineAndStopsTheStart) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;  // what is logged, each ending "; the server does not start"
  } cases[] = {
      {"", {}},
      {"# only a comment\n", {}},
      {"http: 8080\nhttps: \"127.0.0.1:8443\"\nidle_timeout: 5\n", {}},
      {"http: 8080\nhttps 8443\nidle_timeout: 5\n",
       {"YAML syntax error at column 13: illegal map value (a value holding \": \", \"[\", \"{\" or \"#\" goes in "
        "quotes) (conf.yaml:3)"}},
      {"- http\n- 80\n", {"not a mapping of settings: each line is \"key: value\" (conf.yaml:1)"}},
      {"htps: 8443\n", {"unknown setting \"htps\" (did you mean https?) (conf.yaml:1)"}},
      {"http: 0\nfoo: bar\n",
       {"bad value for setting http: \"0\" is not allowed; allowed: a port number from 1 to 65535, or "
        "\"address:port\" such as \"127.0.0.1:8080\" or \"[::1]:8080\" (conf.yaml:1)",
        "unknown setting \"foo\" (conf.yaml:2)"}},
  };
  for (const Case& c : cases) {
    SettingsFile file = SettingsFile::parse(c.text);
    LogCapture capture;
    // True means that the start may go on, which holds only for the rows without an expected line.
    EXPECT_EQ(logStartSettingProblems(file), c.lines.empty()) << c.text;
    std::vector<std::string> want;
    for (const std::string& line : c.lines) want.push_back(line + "; the server does not start");
    // Whole lines are compared, in order. The row with "http: 0" and "foo: bar" shows that the
    // first mistake does not hide the second.
    EXPECT_EQ(capture.lines(), want) << c.text;
  }
}

TEST(StartSettings, ASyntaxErrorLeavesEveryDefaultAndSaysWhereTheReadingStopped) {
  SettingsFile file = SettingsFile::parse("http: 8080\nhttps: [8443\n");
  EXPECT_FALSE(file.parsed());
  ASSERT_EQ(file.problems().size(), 1u);
  // The key is empty because a syntax error belongs to no single setting.
  EXPECT_EQ(file.problems()[0].key, "");
  EXPECT_GE(file.problems()[0].line, 2);
  EXPECT_NE(file.problems()[0].message.find("YAML syntax error at column "), std::string::npos);
  ServerSettings settings = ServerSettings::from(file);
  EXPECT_EQ(settings.ports.httpPort, 80);
}

// Each value is judged twice, by its declaration through problems() and by readFrom, and the two
// must agree. An empty address means that only a port was given. A refused value leaves the empty
// address and port 80.
TEST(StartSettings, AListenerTakesAPortOrAnAddressWithItsPort) {
  struct Case {
    const char* value;
    bool ok;
    std::string address;
    long long port;
    // Left empty in the refused rows, where it is not compared.
    std::string shown;
  } cases[] = {
      {"8080", true, "", 8080, ":8080"},
      {"\"8080\"", true, "", 8080, ":8080"},
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"\"[::1]:8443\"", true, "::1", 8443, "[::1]:8443"},
      {"\"[::]:8443\"", true, "::", 8443, "[::]:8443"},
      {"\"::1:8443\"", false, "", 80, ""},  // an IPv6 address goes in brackets
      {"\":8080\"", false, "", 80, ""},     // the port alone says every address
      {"localhost:8080", false, "", 80, ""},
      {"\"127.0.0.1:0\"", false, "", 80, ""},
      {"\"127.0.0.1:65536\"", false, "", 80, ""},
      {"\"[::1]\"", false, "", 80, ""},
      {"[8080]", false, "", 80, ""},
  };
  for (const Case& c : cases) {
    SettingsFile file = SettingsFile::parse(std::string("http: ") + c.value + "\n");
    EXPECT_EQ(file.problems().empty(), c.ok) << c.value;
    ListenPorts ports;
    LogCapture capture;
    EXPECT_EQ(ports.readFrom(file), c.ok) << c.value;
    EXPECT_EQ(ports.httpAddress, c.address) << c.value;
    EXPECT_EQ(ports.httpPort, c.port) << c.value;
    if (c.ok) {
      // The address is stored without brackets, so shown() has to put them back for IPv6: "::1"
      // with 8443 becomes "[::1]:8443".
      EXPECT_EQ(ListenPorts::shown(ports.httpAddress, ports.httpPort), c.shown) << c.value;
    }
  }
}

// The advice depends on the port and the error together. EACCES on 443 leads to the rule about
// ports below 1024, whereas on 8443 that rule cannot be the reason and a security policy is named.
TEST(StartFailure, TheLineNamesThePortTheCauseAndTheRemedy) {
  struct Case {
    long long port;
    int error;
    std::vector<std::string> pieces;
  } cases[] = {
      {443, EACCES,
       {"https: cannot listen on :443: the cause; ", "ports below 1024 need root or the CAP_NET_BIND_SERVICE",
        "run the server as root", "`sudo setcap cap_net_bind_service=+ep /usr/local/bin/ostrivo`",
        "; the server does not start"}},
      {8443, EADDRINUSE,
       {"https: cannot listen on :8443: the cause; ", "another program holds the port",
        "`sudo ss -ltnp 'sport = :8443'`", "; the server does not start"}},
      {8443, EADDRNOTAVAIL, {"no interface of this machine has that address"}},
      {8443, EACCES, {"a security policy"}},
  };
  for (const Case& c : cases) {
    // The last argument is the program's path, which ends up in the setcap command that the
    // operator can copy.
    std::string line = listenFailureLine("https", ":" + std::to_string(c.port), c.port, c.error, "the cause",
                                         "/usr/local/bin/ostrivo");
    for (const std::string& piece : c.pieces) EXPECT_NE(line.find(piece), std::string::npos) << line << " lacks " << piece;
    // Checked in both directions: the setcap advice must be there for 443 with EACCES and must be
    // absent from the other rows.
    EXPECT_EQ(line.find("setcap") != std::string::npos, c.port < 1024 && c.error == EACCES) << line;
  }
}
