// The PROXY protocol header, versions 1 and 2: the client it names, how
// many bytes it takes, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "net/address_ranges.hpp"
#include "net/proxy_protocol.hpp"

using namespace ostrivo;

namespace {

using State = ProxyHeader::State;

// Assembles a version 2 header: the 12-byte signature, a byte with version 2 in the high half and
// the command in the low, the family byte, a 16-bit length and then the addresses. The family and
// the addresses are not checked against each other, so a case can make them disagree.
std::string v2(unsigned char command, unsigned char family, std::string addresses) {
  // The signature holds a NUL as its fifth byte, so the length 12 has to be given; without it the
  // string would end after four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(0x20 | command);
  header += static_cast<char>(family);
  // The length goes high byte first: 5000 bytes become 0x13 0x88. It counts what follows the 16
  // fixed bytes.
  header += static_cast<char>(addresses.size() >> 8);
  header += static_cast<char>(addresses.size() & 0xff);
  return header + addresses;
}

// Taking ints lets a case write bytes above 127, such as 203, in braces without a narrowing error
// where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

}  // namespace

TEST(ProxyProtocol, EachHeaderNamesItsClientAndTakesExactlyItsBytes) {
  // Client address, proxy address, then the two ports, high byte first: 0x1f90 is 8080 and 0x01bb
  // is 443. Those 12 bytes after 16 fixed ones give the length 28 below; the IPv6 block of 36
  // gives 52.
  std::string ipv4 = bytes({203, 0, 113, 9, 10, 0, 0, 1, 0x1f, 0x90, 0x01, 0xbb});
  std::string ipv6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + std::string(16, '\0') +
                     bytes({0, 80, 1, 187});
  // For a complete header, length is where the payload begins, so "tail" and the GET line are not
  // counted. For an incomplete one it is how many bytes to have before parsing again: 10 bytes of
  // version 2 ask for the 16 fixed ones, 20 bytes already show the full 28.
  struct Case {
    std::string text;
    State state;
    std::size_t length;
    std::string client;
  } cases[] = {
      {"PROXY TCP4 203.0.113.9 10.0.0.1 51234 443\r\nGET / HTTP/1.1\r\n", State::Complete, 43, "203.0.113.9"},
      {"PROXY TCP6 2001:db8::1 ::1 51234 443\r\n", State::Complete, 38, "2001:db8::1"},
      {"PROXY UNKNOWN\r\n", State::Complete, 15, ""},
      {"PROXY UNKNOWN ff::1 ::1 1 2\r\n", State::Complete, 29, ""},
      {"PROXY TCP4 203.0.113.9", State::Incomplete, 23, ""},  // a byte more, then judged again
      {"PRO", State::Incomplete, 6, ""},
      {"\r\n\r\n", State::Incomplete, 8, ""},
      {v2(1, 0x11, ipv4) + "tail", State::Complete, 28, "203.0.113.9"},
      {v2(1, 0x21, ipv6), State::Complete, 52, "2001:db8::1"},
      {v2(1, 0x11, ipv4 + "TLVs"), State::Complete, 32, "203.0.113.9"},  // extensions are skipped
      {v2(0, 0x00, ""), State::Complete, 16, ""},                         // LOCAL: a health check
      {v2(1, 0x31, std::string(216, '\0')), State::Complete, 232, ""},   // a Unix socket
      {v2(1, 0x11, ipv4).substr(0, 20), State::Incomplete, 28, ""},
      {v2(1, 0x11, ipv4).substr(0, 10), State::Incomplete, 16, ""},
  };
  for (const Case& c : cases) {
    ProxyHeader header = parseProxyHeader(c.text);
    EXPECT_EQ(header.state, c.state) << c.text << " " << header.error;
    EXPECT_EQ(header.length, c.length) << c.text;
    EXPECT_EQ(header.client, c.client) << c.text;
  }
}

TEST(ProxyProtocol, WhatIsNoHeaderIsRefused) {
  std::string ipv4 = bytes({203, 0, 113, 9, 10, 0, 0, 1, 0x1f, 0x90, 0x01, 0xbb});
  std::string badVersion = v2(1, 0x11, ipv4);
  // Byte 12 follows the signature; 0x21 becomes 0x11, which changes the version to 1 and keeps the
  // command.
  badVersion[12] = 0x11;
  // Several of these could pass for headers still arriving, yet must be Invalid and not
  // Incomplete. The run of 100 ones makes 111 bytes without a line end, and the 8 address bytes
  // match their own length field but fall short of the 12 that IPv4 needs.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "PROXY TCP4 203.0.113.9 10.0.0.1 51234\r\n",
      "PROXY TCP4 2001:db8::1 10.0.0.1 51234 443\r\n",  // the family and the address disagree
      "PROXY TCP4 203.0.113.9 10.0.0.1 51234 70000\r\n",
      "PROXY TCP5 203.0.113.9 10.0.0.1 51234 443\r\n",
      "PROXY TCP4 " + std::string(100, '1'),  // no line end within 107 bytes
      badVersion,
      v2(2, 0x11, ipv4),                     // an unknown command
      v2(1, 0x11, ipv4.substr(0, 8)),         // addresses cut short
      v2(1, 0x11, std::string(5000, '\0')),  // longer than any balancer sends
  };
  for (const std::string& text : cases)
    EXPECT_EQ(parseProxyHeader(text).state, State::Invalid) << text;
}

TEST(AddressRanges, AddressesAndCidrRangesOfBothFamilies) {
  // "junk" is no address, and the ranges beside it must still work. The /12 ends inside the second
  // byte, so it runs from 172.16 to 172.31.
  AddressRanges ranges = AddressRanges::of({"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "172.16.0.0/12", "junk"});
  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"10.1.2.3", true},   {"11.0.0.1", false},          {"192.0.2.7", true},   {"192.0.2.8", false},
      {"2001:db8::5", true}, {"2001:db9::5", false},      {"172.31.255.255", true}, {"172.32.0.0", false},
      {"::ffff:10.0.0.1", true},  // mapped IPv4 counts as IPv4
      {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ranges.contains(std::string_view(c.address)), c.in) << c.address;
  // In turn: a prefix above 32 bits for IPv4, one above 128 for IPv6, an empty prefix, a name, and
  // a second slash.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "host.example", "10.0.0.0/8/8"})
    EXPECT_FALSE(parseAddressRange(bad).has_value()) << bad;
  // A prefix of 0 bits compares nothing, so even an address with another first byte is inside.
  EXPECT_TRUE(AddressRanges::of({"0.0.0.0/0"}).contains(std::string_view("8.8.8.8")));
}
