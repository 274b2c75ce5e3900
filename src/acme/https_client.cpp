/*
 * Performs one blocking HTTPS request by driving asynchronous Asio and Beast operations one after
 * another on an event loop that lives only for the call. The URL is split first, then resolving,
 * connecting, the TLS handshake, sending and reading follow in that order, and the first to fail
 * ends the exchange with its text in the reply. They share one error code and one absolute
 * deadline, so time spent in one is taken from the rest.
 */
#include "acme/https_client.hpp"

#include "prelude.hpp"
#include "base/strings.hpp"

namespace ostrivo::acme {

namespace {

struct Url {
  std::string host, port = "443", target = "/";
};

std::optional<Url> parseUrl(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  Url parsed;
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) parsed.target = rest.substr(slash);
  std::size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" keeps port 443, while "[::1]:8443"
  // gives port 8443.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    parsed.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  parsed.host = authority;
  if (parsed.host.empty() || !parseDecimal<unsigned short>(parsed.port, 1)) return std::nullopt;
  return parsed;
}

// Runs the loop until the started operation is done or the deadline has
// passed; then the operation is cancelled and its handler runs.
template <class Cancel>
void runUntil(asio::io_context& io, std::chrono::steady_clock::time_point deadline, Cancel cancel) {
  // The previous operation left the loop stopped, and a stopped loop returns at once without
  // running handlers.
  io.restart();
  io.run_until(deadline);
  if (io.stopped()) return;
  cancel();
  io.restart();
  // Runs with no deadline because the handler writes to the caller's locals by reference and must
  // finish before they go away.
  io.run();
}

}  // namespace

// Each early return sets error and leaves status at 0. A 4xx or 5xx answer leaves error empty, so
// callers must look at both.
HttpsReply httpsExchange(const std::string& method, const std::string& url, const std::string& body,
                         const std::string& contentType, const HttpsOptions& options) {
  HttpsReply reply;
  auto target = parseUrl(url);
  if (!target) {
    reply.error = "not an https URL: " + url;
    return reply;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  if (!options.caFile.empty()) {
    tls.load_verify_file(options.caFile, ec);
    if (ec) {
      reply.error = "acme_ca_file " + options.caFile + ": " + ec.message();
      return reply;
    }
  }
  // The host name check below is part of this verification; without it a mismatch would not fail
  // the handshake.
  tls.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  SSL* ssl = stream.native_handle();
  SSL_set_tlsext_host_name(ssl, target->host.c_str());
  SSL_set1_host(ssl, target->host.c_str());  // the certificate must name the host

  tcp::resolver resolver(io);
  tcp::resolver::results_type addresses;
  ec = asio::error::timed_out;
  resolver.async_resolve(target->host, target->port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    addresses = std::move(r);
  });
  runUntil(io, deadline, [&] { resolver.cancel(); });
  if (ec) {
    reply.error = "resolve " + target->host + ": " + ec.message();
    return reply;
  }
  // The stream's own timer bounds every step from here to the deadline.
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcpStream.expires_at(deadline);
  auto step = [&](const char* what, auto start) {
    ec = {};
    start([&](beast::error_code e, auto&&...) { ec = e; });
    // The extra second lets the stream's timer fire first, which yields the timeout code reported
    // as "time limit"; this cancel is the fallback.
    runUntil(io, deadline + std::chrono::seconds(1), [&] { tcpStream.cancel(); });
    if (ec)
      reply.error = std::string(what) + " " + url + ": " + (ec == beast::error::timeout ? "time limit" : ec.message());
    return !ec;
  };
  if (!step("connect", [&](auto done) { tcpStream.async_connect(addresses, done); })) return reply;
  if (!step("TLS handshake", [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); })) return reply;
  http::request<http::string_body> req{http::string_to_verb(method), target->target, 11};
  // The CA builds its URLs from this: the port belongs to it.
  std::string host = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
  req.set(http::field::host, target->port == "443" ? host : host + ":" + target->port);
  req.set(http::field::user_agent, "ostrivo-acme");
  if (method == "POST") {
    req.set(http::field::content_type, contentType);
    req.body() = body;
    // Sets Content-Length from the body, so it must follow the assignment.
    req.prepare_payload();
  }
  if (!step("send", [&](auto done) { http::async_write(stream, req, done); })) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.bodyLimit);
  // A HEAD answer may announce a length but carries no body; the parser would otherwise wait for
  // one until the deadline.
  parser.skip(method == "HEAD");
  if (!step("read", [&](auto done) { http::async_read(stream, buffer, parser, done); })) return reply;
  const auto& res = parser.get();
  reply.status = res.result_int();
  // When a header is repeated, the last value wins.
  for (const auto& field : res) reply.headers[lower(field.name_string())] = std::string(field.value());
  reply.body = res.body();
  beast::error_code ignored;
  tcpStream.socket().close(ignored);
  return reply;
}

}  // namespace ostrivo::acme
