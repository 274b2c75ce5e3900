// A WebSocket text frame: the shortest length form of its header, then the
// payload.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "live/frame.hpp"

using namespace ostrivo;

TEST(Frame, HeaderTakesTheShortestLengthFormAndPayloadFollows) {
  struct Case {
    std::size_t size;
    std::vector<unsigned char> header;
  };
  // Sizes on both sides of each change of form: up to 125 fits in the second byte, 0x7E announces
  // two length bytes and 0x7F eight, highest byte first. The last size has four different bytes,
  // so a wrong order would show.
  const Case cases[] = {
      {0, {0x81, 0x00}},
      {125, {0x81, 0x7D}},
      {126, {0x81, 0x7E, 0x00, 0x7E}},
      {65535, {0x81, 0x7E, 0xFF, 0xFF}},
      {65536, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {0x1020304, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const Case& c : cases) {
    std::string payload(c.size, 'p');
    // A different last byte reveals a payload that is cut or shifted.
    if (!payload.empty()) payload.back() = 'z';
    Frame frame(payload);
    const std::string_view bytes = frame.bytes();
    ASSERT_EQ(bytes.size(), c.header.size() + c.size) << c.size;
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + c.header.size()), c.header) << c.size;
    EXPECT_EQ(frame.payload(), payload) << c.size;
    // The caller provides the buffer, so kMaxHeader has to cover the longest form, 2 + 8 = 10
    // bytes.
    unsigned char header[Frame::kMaxHeader];
    EXPECT_EQ(Frame::textHeader(c.size, header), c.header.size()) << c.size;
  }
}
