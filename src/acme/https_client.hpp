// One HTTPS exchange with the CA, on a private event loop of the calling
// thread, under one time limit for the whole exchange: a CA that hangs
// costs that limit and no more.
#pragma once
#include <chrono>
#include <map>
#include <string>

namespace ostrivo::acme {

struct HttpsReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // set when no answer came: connection, TLS, time limit, size
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpsOptions {
  std::string caFile;  // trusted beside the system's store; empty: the store alone
  std::chrono::milliseconds timeLimit{30000};
  std::size_t bodyLimit = 1 << 20;
};

// method "GET", "HEAD" or "POST"; url "https://host[:port]/path".
HttpsReply httpsExchange(const std::string& method, const std::string& url, const std::string& body,
                         const std::string& contentType, const HttpsOptions& options);

}  // namespace ostrivo::acme
