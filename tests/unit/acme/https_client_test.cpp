// The exchange with a CA: its time limit when the CA never answers, and
// only https URLs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "prelude.hpp"

#include "acme/https_client.hpp"

using namespace ostrivo;
using namespace ostrivo::acme;

TEST(AcmeHttps, ACaThatAcceptsAndNeverAnswersCostsTheTimeLimitAndNoMore) {
  // A listener whose connections are accepted by the kernel and then left
  // alone: the TLS handshake never gets an answer.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/dir";
  HttpsOptions options;
  options.timeLimit = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  HttpsReply reply = httpsExchange("GET", url, "", "", options);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status, 0u);
  EXPECT_NE(reply.error.find("time limit"), std::string::npos) << reply.error;
  // A bound on the behaviour, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(AcmeHttps, OnlyHttpsUrlsAreFetched) {
  HttpsReply reply = httpsExchange("GET", "http://127.0.0.1:1/dir", "", "", HttpsOptions());
  EXPECT_EQ(reply.status, 0u);
  EXPECT_NE(reply.error.find("not an https URL"), std::string::npos);
}
