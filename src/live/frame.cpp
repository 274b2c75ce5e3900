/*
 * Lays header and payload out in one string, so the frame can be sent as it is and the payload
 * found again by skipping the header.
 */
#include "live/frame.hpp"

#include <cstdint>

namespace ostrivo {

Frame::Frame(std::string_view payload) {
  unsigned char header[kMaxHeader];
  headerSize_ = textHeader(payload.size(), header);
  bytes_.reserve(headerSize_ + payload.size());
  bytes_.append(reinterpret_cast<const char*>(header), headerSize_);
  bytes_.append(payload);
}

std::size_t Frame::textHeader(std::size_t payloadSize, unsigned char* out) {
  out[0] = 0x81;  // final fragment, text
  if (payloadSize < 126) {
    out[1] = static_cast<unsigned char>(payloadSize);
    return 2;
  }
  // The marker 126 announces a 16-bit length, high byte first: 300 bytes give 126, 1, 44.
  if (payloadSize <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(payloadSize >> 8);
    out[3] = static_cast<unsigned char>(payloadSize);
    return 4;
  }
  out[1] = 127;
  const auto size = static_cast<std::uint64_t>(payloadSize);
  // Highest byte first, the shift falling from 56 to 0.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
  return 10;
}

}  // namespace ostrivo
