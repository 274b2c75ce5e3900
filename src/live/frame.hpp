// A WebSocket text frame made once and shared by every queue it goes to.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ostrivo {

// One broadcast, framed once: the bytes of a final WebSocket text frame
// (a server's frames are unmasked). A client that has only this message
// waiting gets these very bytes.
class Frame {
 public:
  static constexpr std::size_t kMaxHeader = 10;

  explicit Frame(std::string_view payload);

  std::string_view bytes() const { return bytes_; }
  std::string_view payload() const { return std::string_view(bytes_).substr(headerSize_); }

  // Writes the header of a final text frame carrying `payloadSize` bytes to
  // `out` (room for kMaxHeader bytes); returns its length.
  static std::size_t textHeader(std::size_t payloadSize, unsigned char* out);

 private:
  std::string bytes_;
  std::size_t headerSize_ = 0;
};

// One message, shared by every client queue it is offered to.
using Message = std::shared_ptr<const Frame>;

}  // namespace ostrivo
