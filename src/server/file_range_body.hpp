// An answer body that is a byte range of an open file, read piece by piece:
// a large file, or a large range of one, never sits in memory whole. The
// body owns the descriptor and closes it.
//
// Or a byte range of bytes held in memory (a file of the content snapshot, a
// kept page), written straight from where they are held: the body keeps its
// own reference, so the bytes stay whole while the answer is written even
// when their holder drops or replaces them meanwhile.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "prelude.hpp"

namespace ostrivo {

struct FileRangeBody {
  class value_type {
   public:
    value_type() = default;
    value_type(UniqueFd fd, std::uint64_t offset, std::uint64_t length)
        : fd_(std::move(fd)), offset_(offset), length_(length) {}
    // The range must lie within the bytes.
    value_type(SharedBytes bytes, std::uint64_t offset, std::uint64_t length)
        : bytes_(std::move(bytes)), offset_(offset), length_(length) {}
    std::uint64_t size() const { return length_; }
    // The range itself when it is of bytes held in memory; empty when it is
    // of a file (or empty).
    std::string_view held() const {
      if (!bytes_) return {};
      return std::string_view(*bytes_).substr(static_cast<std::size_t>(offset_), static_cast<std::size_t>(length_));
    }
    // Copies up to `size` bytes from `position` in the range; the count, 0
    // at the end of the file, or -1 with errno.
    ssize_t readAt(std::uint64_t position, void* into, std::size_t size) const {
      if (bytes_) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - std::min(position, length_)));
        std::memcpy(into, bytes_->data() + offset_ + position, n);
        return static_cast<ssize_t>(n);
      }
      ssize_t n;
      do {
        n = ::pread(fd_.get(), into, size, static_cast<off_t>(offset_ + position));
      } while (n < 0 && errno == EINTR);
      return n;
    }

   private:
    friend struct FileRangeBody;
    UniqueFd fd_;
    SharedBytes bytes_;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.length_; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      std::uint64_t left = body_.length_ - sent_;
      ec = {};
      if (left == 0) return boost::none;
      if (body_.bytes_) {
        // All of it at once: the bytes are already where they are written from.
        sent_ = body_.length_;
        return {{asio::const_buffer(body_.bytes_->data() + body_.offset_, static_cast<std::size_t>(left)), false}};
      }
      // Only an answer from a file needs room to read into.
      if (!buffer_) buffer_ = std::make_unique<char[]>(kPiece);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      ssize_t n = body_.readAt(sent_, buffer_.get(), want);
      if (n <= 0) {
        // The file shrank under the answer, or failed: the connection ends.
        ec = n == 0 ? beast::error_code(http::error::short_read)
                    : beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      sent_ += static_cast<std::uint64_t>(n);
      return {{asio::const_buffer(buffer_.get(), static_cast<std::size_t>(n)), sent_ < body_.length_}};
    }

   private:
    static constexpr std::size_t kPiece = 64 * 1024;
    const value_type& body_;
    std::uint64_t sent_ = 0;
    std::unique_ptr<char[]> buffer_;
  };
};

}  // namespace ostrivo
