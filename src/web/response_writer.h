#pragma once
// write_response: a Response on the wire, framed for the request it answers.

#include "web/response.h"
#include "web/stream.h"

namespace vdiskd::web {

struct ResponseFrame {
  unsigned version = 11;      // the request's; the status line is written in it
  bool head_request = false;  // the headers only: a HEAD answer has no body on the wire
  bool close = false;         // the connection ends after this answer: "Connection: close" first
};

// Writes the status line, the headers and the body, then logs "Response succeeded." or
// "Failed to write response: <error>.". False when the connection must carry no further
// request: a write failed, the body ended short of its announced length, or (HTTP/1.0, no
// length known) closing the connection is what marks the end of the body.
bool write_response(Stream& stream, Response& response, const ResponseFrame& frame);

}  // namespace vdiskd::web
