// The packets the engine reads and writes before any connection: the
// header that routes a datagram, Version Negotiation and stateless resets.
#include "http/h3/quic.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace ostrivo::h3 {
namespace {

using Kind = PacketHeader::Kind;

// Takes ints so that literals such as 0xc0 need no cast; each is narrowed to a byte. padTo only
// lengthens with zeros: a list already longer than it is kept whole.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list, std::size_t padTo = 0) {
  std::vector<std::uint8_t> out(list.begin(), list.end());
  if (out.size() < padTo) out.resize(padTo, 0);
  return out;
}

TEST(PacketHeaders, TellWhereADatagramGoes) {
  // A short header carries no length for its id, so the reader has to know it beforehand: 16 bytes
  // here, which is why four bytes in all are too few below.
  std::string id16(16, 'i');
  std::vector<std::uint8_t> shortHeader{0x43};
  shortHeader.insert(shortHeader.end(), id16.begin(), id16.end());
  shortHeader.resize(60, 7);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    Kind kind;
  } cases[] = {
      {"empty", {}, Kind::Invalid},
      {"one byte of a long header", bytes({0xc0}), Kind::Invalid},
      {"a short header too short for our id", bytes({0x40, 1, 2, 3}), Kind::Invalid},
      {"a short header", shortHeader, Kind::Short},
      {"an unknown version", bytes({0xc0, 0x0a, 0x1a, 0x2a, 0x3a, 4, 1, 2, 3, 4, 4, 5, 6, 7, 8}, 1200),
       Kind::UnsupportedVersion},
      // Version 1, a Handshake packet (type 2): long, not an Initial.
      {"a Handshake packet", bytes({0xe0, 0, 0, 0, 1, 4, 1, 2, 3, 4, 4, 5, 6, 7, 8, 0x40, 0x20}, 64), Kind::OtherLong},
  };
  for (const Case& c : cases) {
    // The empty case passes size 0 with a pointer that may be null, so the size has to be checked
    // before the first byte is read.
    PacketHeader header = readPacketHeader(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(header.kind, c.kind) << c.what;
  }
  // Of the 60 bytes, one is the first byte, 16 are the id and 43 are filler; the id must stop
  // before the filler.
  PacketHeader header = readPacketHeader(shortHeader.data(), shortHeader.size());
  EXPECT_EQ(header.destination, id16);
}

TEST(PacketHeaders, AClientsFirstInitialWithItsIds) {
  // A real client's first Initial (the fuzz target's seed).
  std::ifstream in(std::string(OSTRIVO_SOURCE_DIR) + "/fuzz/corpus/http3/client-initial", std::ios::binary);
  std::vector<std::uint8_t> initial((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An assertion that ends the test, because a file that did not open gives an empty vector and
  // the lines below index bytes 5 and 6.
  ASSERT_EQ(initial.size(), 1200u);
  PacketHeader header = readPacketHeader(initial.data(), initial.size());
  EXPECT_EQ(header.kind, Kind::Initial);
  EXPECT_EQ(header.version, 1u);
  EXPECT_GE(header.destination.size(), 8u);
  // Byte 0 is the first byte, 1 to 4 the version, 5 the length of the destination id, and the id
  // starts at 6.
  EXPECT_EQ(header.destination, std::string_view(reinterpret_cast<const char*>(&initial[6]), initial[5]));
  EXPECT_TRUE(header.token.empty());
}

TEST(VersionNegotiation, NamesVersionOneWithTheIdsTurnedRound) {
  auto probe = bytes({0xc0, 0x0a, 0x1a, 0x2a, 0x3a, 4, 1, 2, 3, 4, 2, 8, 9}, 1200);
  PacketHeader header = readPacketHeader(probe.data(), probe.size());
  std::uint8_t out[kPacketSize];
  std::size_t n = writeVersionNegotiation(out, sizeof out, header);
  // First byte, version, length and two-byte id, length and four-byte id, then one offered
  // version: 17 bytes.
  ASSERT_EQ(n, 1u + 4 + 1 + 2 + 1 + 4 + 4);
  EXPECT_EQ(out[0] & 0x80, 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(out + 1, out + 5), bytes({0, 0, 0, 0}));
  // The probe's source id (8, 9) comes back as the destination, so that the client can recognise
  // the answer as its own.
  EXPECT_EQ(std::vector<std::uint8_t>(out + 5, out + 13), bytes({2, 8, 9, 4, 1, 2, 3, 4}));
  EXPECT_EQ(std::vector<std::uint8_t>(out + 13, out + 17), bytes({0, 0, 0, 1}));
}

TEST(StatelessResets, AreSmallerThanWhatTheyAnswerAndEndWithTheToken) {
  std::array<std::uint8_t, 16> token{};
  // Sixteen different bytes, so a shifted or reversed token would not compare equal.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::uint8_t out[kPacketSize];
  struct Case {
    // The size is one less than the datagram answered, at most 43 and at least 21: 40 gives 39, 22
    // gives 21, and 21 would need 20, so nothing is written. Always shrinking keeps two endpoints
    // from answering each other's resets for ever.
    std::size_t answered, size;
  } cases[] = {{1200, 43}, {60, 43}, {40, 39}, {23, 22}, {22, 21}, {21, 0}, {10, 0}, {0, 0}};
  for (const Case& c : cases) {
    std::size_t n = writeStatelessReset(out, sizeof out, token, c.answered);
    EXPECT_EQ(n, c.size) << "answering " << c.answered << " bytes";
    // With nothing written, out + n - 16 would point before the buffer.
    if (n == 0) continue;
    // The top bits 01 make the reset look like an ordinary short header packet.
    EXPECT_EQ(out[0] & 0xc0, 0x40);
    EXPECT_EQ(std::vector<std::uint8_t>(out + n - 16, out + n), std::vector<std::uint8_t>(token.begin(), token.end()));
  }
}

}  // namespace
}  // namespace ostrivo::h3
