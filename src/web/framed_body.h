#pragma once
// The request body as the handler reads it: Content-Length or chunked framing undone by the
// parser, the bytes taken from the connection's input.

#include <optional>
#include <string>

#include "web/body.h"
#include "web/connection_input.h"
#include "web/request_parser.h"

namespace vdiskd::web {

class FramedBody final : public ByteSource {
 public:
  FramedBody(RequestParser& parser, ConnectionInput& input) : parser_(&parser), input_(&input) {}

  std::expected<std::size_t, std::string> read(std::span<char> out) override;

  // The body has been read to its end (always so for a request without a body).
  bool finished() const { return parser_->is_done(); }

 private:
  std::expected<std::size_t, std::string> fail(std::string error);

  RequestParser* parser_;
  ConnectionInput* input_;
  // A body whose read failed once stays failed: its position on the wire is lost, and a
  // second wait for a stalled client would only double the delay.
  std::optional<std::string> failure_;
};

}  // namespace vdiskd::web
