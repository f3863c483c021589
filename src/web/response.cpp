#include "web/response.h"

namespace vdiskd::web {

Response not_found(std::string text) {
  Response response;
  response.status = HttpStatus{404};
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = Response::sized(std::move(text));
  return response;
}

}  // namespace vdiskd::web
