#pragma once
// The request body: the connection layer's framed reader, seen by the pipeline through a
// look-ahead buffer of at most 512 bytes.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <span>
#include <string>

namespace vdiskd::web {

// Delivers the body bytes of one request (Content-Length or chunked framing already removed).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to out.size() bytes; 0 at the end of the body. An error carries a text for the log.
  virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;
};

class Body {
 public:
  static constexpr std::size_t peek_limit = 512;

  explicit Body(BodyReader& reader) : reader_(&reader) {}

  // Fills the look-ahead buffer: up to 512 bytes, stopping at the end of the body.
  // On a read error the buffer is left empty and the error is returned.
  std::expected<std::size_t, std::string> fill_peek() {
    peek_.resize(peek_limit);
    std::size_t filled = 0;
    while (filled < peek_limit) {
      auto got = reader_->read(std::span<char>(peek_.data() + filled, peek_limit - filled));
      if (!got) {
        peek_.clear();
        return std::unexpected(got.error());
      }
      if (*got == 0) break;
      filled += *got;
    }
    peek_.resize(filled);
    return filled;
  }

  std::string_view peeked() const { return std::string_view(peek_).substr(peek_pos_); }

  // The buffered bytes first, then the rest of the stream.
  std::expected<std::size_t, std::string> read(std::span<char> out) {
    if (peek_pos_ < peek_.size()) {
      std::size_t n = std::min(out.size(), peek_.size() - peek_pos_);
      std::memcpy(out.data(), peek_.data() + peek_pos_, n);
      peek_pos_ += n;
      return n;
    }
    return reader_->read(out);
  }

 private:
  BodyReader* reader_;
  std::string peek_;
  std::size_t peek_pos_ = 0;
};

}  // namespace vdiskd::web
