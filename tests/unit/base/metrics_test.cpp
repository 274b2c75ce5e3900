// The metrics registry: counters by labels, gauges, and counts made on
// several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/build_info.hpp"
#include "base/metrics.hpp"

using namespace ostrivo;

// Counts requests and bytes in the metrics registry and reads them back from the text that
// metrics::render() makes. The registry is shared by the whole process, so an exact count holds
// only for route labels that no other test uses.
TEST(Metrics, CountersByLabelsRenderedWithTheirHelp) {
  metrics::countRequest("/page/:lang/:product", 200);
  metrics::countRequest("/page/:lang/:product", 204);
  metrics::countRequest("not_found", 410);
  auto& custom = metrics::counter("ostrivo_upload_bytes_total");
  // Other tests may have added to this counter already, so the expected value is relative to what
  // it holds now.
  std::uint64_t before = custom.load();
  custom += 5;
  EXPECT_EQ(&custom, &metrics::counter("ostrivo_upload_bytes_total"));  // one counter per name and labels
  // Each pair is a label text and its value. An empty label text is rendered without braces.
  metrics::addGauge("ostrivo_test_gauge", "A gauge of the test.", [] {
    return std::vector<std::pair<std::string, double>>{{"side=\"a\"", 2}, {"", 0.5}};
  });
  std::string text = metrics::render();
  EXPECT_NE(text.find("# TYPE ostrivo_http_requests_total counter\n"), std::string::npos) << text;
  // 200 and 204 fall into one class, hence 2.
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"/page/:lang/:product\",class=\"2xx\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"not_found\",class=\"4xx\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("ostrivo_upload_bytes_total " + std::to_string(before + 5) + "\n"), std::string::npos);
  EXPECT_NE(text.find("ostrivo_test_gauge{side=\"a\"} 2\nostrivo_test_gauge 0.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ostrivo_build_info{version=\"" + buildVersion() + "\",date=\"" + buildDate() + "\"} 1\n"),
            std::string::npos);
  // A quote, a backslash and a line break would end or split a label's value, so each is escaped.
  EXPECT_EQ(metrics::labelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

// Three 500s from the other thread and one 503 from this one make 4 in class 5xx, while the 404 is
// counted apart.
TEST(Metrics, RequestCountsOfSeveralThreadsMeetInOneCounter) {
  std::thread other([] {
    for (int i = 0; i < 3; ++i) metrics::countRequest("/threads/:n", 500);
  });
  // Joined before rendering, so the counts of a thread that has ended must still be in the total.
  other.join();
  metrics::countRequest("/threads/:n", 503);
  metrics::countRequest("/threads/:n", 404);
  std::string text = metrics::render();
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"/threads/:n\",class=\"5xx\"} 4\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"/threads/:n\",class=\"4xx\"} 1\n"), std::string::npos)
      << text;
}
