#pragma once
// Bodies, in both directions, as one pull interface: a ByteSource hands out bytes until it ends.
// A request's body is one (the connection's framed reader, seen through a look-ahead of at most
// 512 bytes); a response's streamed body is one (a content stream, for instance).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "io/stretch.h"

namespace vdiskd::web {

// A stretch of a body that can go to the connection without passing through a buffer: bytes
// of an open file (the source owns it), or zeros. A copied stretch is read().
using BodyStretch = io::Stretch;

// Up to out.size() bytes a read; 0 at the end. An error carries a text for the log and ends the
// body.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;
  // What the next at most max_length (> 0) bytes are, for a writer that can send files and
  // zeros itself; after sending a file or zero stretch it skips it. A copied stretch may be
  // read across its end.
  virtual BodyStretch stretch(std::uint64_t max_length) { return BodyStretch{BodyStretch::Kind::copied, max_length}; }
  virtual void skip(std::uint64_t length) { static_cast<void>(length); }
};

// A request's body as the pipeline and the handlers see it: the bytes of the connection's
// reader (framing already removed), the first ones looked at before routing.
class Body final : public ByteSource {
 public:
  static constexpr std::size_t peek_limit = 512;

  explicit Body(ByteSource& reader) : reader_(&reader) {}

  // Fills the look-ahead buffer: up to 512 bytes, stopping at the end of the body.
  // On a read error the buffer is left empty and the error is returned.
  std::expected<std::size_t, std::string> fill_peek() {
    peek_size_ = 0;
    std::size_t filled = 0;
    while (filled < peek_limit) {
      auto got = reader_->read(std::span<char>(peek_.data() + filled, peek_limit - filled));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      filled += *got;
    }
    peek_size_ = filled;
    return filled;
  }

  std::string_view peeked() const { return std::string_view(peek_.data(), peek_size_).substr(peek_pos_); }

  // The buffered bytes first, then the rest of the stream.
  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    if (peek_pos_ < peek_size_) {
      std::size_t n = std::min(out.size(), peek_size_ - peek_pos_);
      std::memcpy(out.data(), peek_.data() + peek_pos_, n);
      peek_pos_ += n;
      return n;
    }
    return reader_->read(out);
  }

 private:
  ByteSource* reader_;
  // Held in place: every request looks ahead, most find no body at all.
  std::array<char, peek_limit> peek_;
  std::size_t peek_size_ = 0;
  std::size_t peek_pos_ = 0;
};

// A response body of known length held in memory. `length` is what Content-Length announces;
// for a HEAD answer `bytes` is emptied and `length` kept.
struct SizedBody {
  std::string bytes;
  std::uint64_t length = 0;
};

// A response body pulled through one buffer of `chunk_size` bytes. Without a Content-Length
// header of the answer's own it is sent chunked.
struct StreamedBody {
  std::unique_ptr<ByteSource> source;
  std::size_t chunk_size = 16384;
};

using ResponseBody = std::variant<std::monostate, SizedBody, StreamedBody>;

}  // namespace vdiskd::web
