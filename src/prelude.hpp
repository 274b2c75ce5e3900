// Included first by every file that uses Asio or Beast: Boost 1.74 needs
// <utility> before asio when coroutines are used, and the namespace aliases
// keep the code short.
#pragma once
// A block of its own, so that sorting the includes keeps it first.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
