/*
 * Builds the answers that handlers return and logs why a parameter could not be used. A serialised
 * text becomes a 200 response inside a successful outcome, while a serialisation error becomes a
 * log line and a failed outcome.
 */
#include "web/answers.h"

#include "log/logger.h"

namespace vdiskd::web {


RouteOutcome json(std::expected<std::string, std::string> serialised) {
  if (!serialised) {
    VDISKD_LOG(log::Severity::error, log::Kind::indented, log::Origin::service,
               "JSON failed to serialize: " + serialised.error());
    // The error text goes to the log only; the outcome carries just the status.
    return RouteOutcome::failure(HttpStatus{500});
  }
  Response response;
  response.status = HttpStatus{200};
  response.headers.push_back({"Content-Type", "application/json"});
  // The text is moved into the body, so serialised must not be read after this.
  response.body = Response::sized(std::move(*serialised));
  return RouteOutcome::success(std::move(response));
}

Response not_found(std::string text) {
  Response response;
  response.status = HttpStatus{404};
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = Response::sized(std::move(text));
  return response;
}

void warn_unconvertible(std::string_view name, std::string_view error) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service,
             "Failed to parse '" + std::string(name) + "': " + std::string(error));
}

void warn_missing_query(std::string_view name) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service,
             "Missing required query parameter '" + std::string(name) + "'.");
}


}  // namespace vdiskd::web
