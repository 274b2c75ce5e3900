// The real client behind trusted proxies: the rightmost forwarded address
// that is not a trusted proxy, and the peer when the peer is not trusted.
#include <gtest/gtest.h>

#include "http/client_address.hpp"
#include "http/message.hpp"

using namespace ostrivo;

TEST(ClientAddress, TheRightmostAddressThatIsNotATrustedProxy) {
  AddressRanges trusted = AddressRanges::of({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"});
  struct Case {
    const char* peer;
    std::vector<std::pair<const char*, const char*>> fields;
    const char* client;
  } cases[] = {
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9, 10.0.0.2"}}, "203.0.113.9"},  // a client's own claim is left
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.3, 10.0.0.2"}}, "10.0.0.3"},  // all trusted: the leftmost
      {"127.0.0.1", {{"X-Forwarded-For", "garbage, 10.0.0.2"}}, "10.0.0.2"},   // no address: the hop before it
      {"127.0.0.1", {}, "127.0.0.1"},
      {"198.51.100.7", {{"X-Forwarded-For", "203.0.113.9"}}, "198.51.100.7"},  // the peer is not trusted
      {"127.0.0.1", {{"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43"}}, "192.0.2.60"},
      {"127.0.0.1", {{"Forwarded", "for=\"[2001:db8:cafe::17]:4711\", for=10.0.0.2"}}, "2001:db8:cafe::17"},
      {"127.0.0.1", {{"Forwarded", "for=\"192.0.2.43:47011\""}}, "192.0.2.43"},
      {"127.0.0.1", {{"Forwarded", "for=198.51.100.9"}, {"X-Forwarded-For", "203.0.113.9"}}, "198.51.100.9"},  // Forwarded first
      {"127.0.0.1", {{"Forwarded", "for=_hidden"}}, "127.0.0.1"},
      {"::ffff:127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
  };
  for (const Case& c : cases) {
    Request req;
    req.setHead("GET", "/", 11, true);
    for (auto [name, value] : c.fields) req.addField(name, value);
    EXPECT_EQ(clientOf(req, c.peer, trusted), c.client) << c.peer;
  }
  Request req;
  req.setHead("GET", "/", 11, true);
  req.addField("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(clientOf(req, "127.0.0.1", AddressRanges()), "127.0.0.1") << "nothing trusted: the peer";
}
