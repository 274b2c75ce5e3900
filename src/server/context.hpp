// One request on its way through the middleware chain to its handler.
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrivo {

struct Context;
using Handler = std::function<void(Context&)>;

struct Context {
  http::request<http::string_body> req;
  // The decoded request path; `middle` may rewrite it for the steps after it.
  std::string path;
  std::string originalPath;
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> params;
  std::string remoteAddress;
  bool tls = false;
  // The body was over the request size limit and was not read.
  bool bodyTooLarge = false;

  // The answer. Headers set on `res` before a file is served go out with it.
  http::response<http::string_body> res;
  std::optional<http::response<http::file_body>> fileRes;
  bool answered = false;
  bool closeConnection = false;
  // Set by the router when the handler must run off the networking threads.
  Handler deferred;

  std::string_view method() const { return req.method_string(); }
  bool isGet() const { return req.method() == http::verb::get; }
  std::string_view header(http::field name) const;
  std::string_view header(std::string_view name) const;
  std::string_view host() const { return header(http::field::host); }
  // First value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view name) const;
  std::string param(std::string_view name) const;

  void setHeader(std::string_view name, std::string_view value);
  void send(http::status status, std::string_view contentType, std::string body);
  void sendEmpty(http::status status);
  void redirect(http::status status, std::string_view location);
};

// Percent-decoding; nullopt for a broken escape. plusIsSpace for query values.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace ostrivo
