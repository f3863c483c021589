#include "web/connection_input.h"

#include <algorithm>
#include <cstring>

#include "web/request_parser.h"

namespace vdiskd::web {

namespace {
constexpr std::size_t initial_size = 16 * 1024;
constexpr std::size_t min_read = 4 * 1024;
// A head may fill the buffer up to its limit; one more read shows that it went beyond.
constexpr std::size_t max_size = head_size_limit + min_read;
}  // namespace

ConnectionInput::ConnectionInput(Stream& stream) : stream_(&stream), buffer_(initial_size) {}

std::expected<std::size_t, SocketError> ConnectionInput::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < min_read && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < min_read && buffer_.size() < max_size)
    buffer_.resize(std::min(max_size, buffer_.size() * 2));
  if (buffer_.size() == end_)
    return std::unexpected(SocketError{SocketError::Kind::other, "read buffer full"});
  auto got = stream_->read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (got) {
    end_ += *got;
    received_ += *got;
  }
  return got;
}

void ConnectionInput::preload(std::string_view bytes) {
  if (bytes.empty()) return;
  if (buffer_.size() - end_ < bytes.size()) buffer_.resize(end_ + bytes.size());
  std::memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

}  // namespace vdiskd::web
