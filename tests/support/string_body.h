#pragma once
// A request body fed from a string.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "web/body.h"

namespace vdiskd::testing {

// Hands out the body a few bytes at a time (`step` at most a read), so a reader has to loop; or
// fails every read with an error.
class StringBodyReader final : public web::ByteSource {
 public:
  explicit StringBodyReader(std::string bytes, std::size_t step = 5) : bytes_(std::move(bytes)), step_(step) {}
  static StringBodyReader failing(std::string error, std::size_t step = 5) {
    StringBodyReader r("", step);
    r.error_ = std::move(error);
    return r;
  }
  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    if (error_) return std::unexpected(*error_);
    std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::size_t consumed() const { return at_; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
  std::optional<std::string> error_;
};

}  // namespace vdiskd::testing
