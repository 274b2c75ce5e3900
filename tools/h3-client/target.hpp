// The parts of an https URL the client needs, and the statistics of a load
// run: plain code without the QUIC libraries, so that both are easy to check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace h3client {

struct Target {
  std::string host;       // without brackets for an IPv6 literal
  std::string port;       // "443" when the URL names none
  std::string authority;  // as :authority carries it (host[:port], brackets kept)
  std::string path;       // path and query, "/" when empty
};

// https://host[:port][/path][?query]; a fragment is dropped. Empty on
// anything else (another scheme, user info, a bad port, spaces).
std::optional<Target> parse_target(const std::string& url);

// "name: value" as -H gives it; the name lower-cased (HTTP/3 sends names in
// lower case). Empty when there is no colon or the name is empty.
std::optional<std::pair<std::string, std::string>> parse_header(const std::string& line);

struct LatencySummary {
  uint64_t min = 0, mean = 0, median = 0, p90 = 0, p99 = 0, max = 0;
};
// Of the samples (sorted in place); all zero for none. A percentile is the
// sample at rank ceil(p * n).
LatencySummary summarize(std::vector<uint32_t>& samples);

// Base64 (RFC 4648, with padding) of the bytes, as serve mode's JSON lines
// carry bodies.
std::string base64(const std::string& bytes);
// The bytes of base64 text (padding optional, no white space); empty when
// the text is not base64.
std::optional<std::string> unbase64(const std::string& text);

}  // namespace h3client
