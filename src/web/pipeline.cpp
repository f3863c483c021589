#include "web/pipeline.h"

#include "log/logger.h"
#include "web/dispatch.h"
#include "web/error_pages.h"
#include "web/intake.h"

namespace vdiskd::web {

namespace {

using log::Kind;
using log::Origin;
using log::Severity;

// A failed look-ahead is not the request's fault alone: routing goes on with an empty buffer and
// whoever reads the body meets the error again.
void fill_look_ahead(Body& body) {
  auto filled = body.fill_peek();
  if (!filled) {
    VDISKD_LOG(Severity::error, Kind::indented, Origin::service,
               "Failed to read into peek buffer: " + filled.error() + ".");
    return;
  }
  VDISKD_LOG(Severity::trace, Kind::indented, Origin::service,
             "Filled peek buf with " + std::to_string(*filled) + " bytes.");
  VDISKD_LOG(Severity::trace, Kind::indented, Origin::service,
             "Peek bytes: " + std::to_string(body.peeked().size()) + "/" +
                 std::to_string(Body::peek_limit) + " bytes.");
}

}  // namespace

Response Pipeline::handle(RequestHead& head, BodyReader& reader) const {
  auto request = intake(head);
  if (!request) {
    VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
               "Bad incoming request: " + request.error());
    return error_response(HttpStatus{400});
  }
  Body body(reader);
  fill_look_ahead(body);
  return dispatch(*router_, *request, body);
}

}  // namespace vdiskd::web
