/*
 * Checks the guard that admits a request by its auth_key header, calling it directly on a bare
 * request with no router or pipeline. Only the first header of that name counts: its name matches
 * in any case, its value must equal the key byte for byte.
 */
#include "api/route_table.h"

#include <gtest/gtest.h>

namespace vdiskd::api {
namespace {

using web::Headers;

// A refusal must carry 401, checked here so that each refused row below covers it too.
bool passes(std::string_view key, Headers headers) {
  web::Request request;
  request.target = "/x";
  request.headers = std::move(headers);
  auto guard = AuthKeyGuard::from_request(request, key);
  if (!guard) {
    EXPECT_EQ(guard.error().code, 401);
  }
  return guard.has_value();
}

TEST(AuthKeyGuard, ComparesFirstValueExactly) {
  struct Case {
    std::string_view name;
    std::string key;
    Headers headers;
    bool accepted;
  };
  const std::string key = "Key-42";
  // An empty key still needs the header to be present. The last key is three bytes long, so a
  // comparison that stopped at its NUL would wrongly accept "a".
  const Case cases[] = {
      {"no header", key, {}, false},
      {"right key", key, {{"auth_key", key}}, true},
      {"upper-case name", key, {{"AUTH_KEY", key}}, true},
      {"value in other case", key, {{"auth_key", "key-42"}}, false},
      {"trailing character", key, {{"auth_key", key + " "}}, false},
      {"missing last character", key, {{"auth_key", "Key-4"}}, false},
      {"other header only", key, {{"authorization", key}}, false},
      {"first wrong, second right", key, {{"auth_key", "nope"}, {"auth_key", key}}, false},
      {"first right, second wrong", key, {{"auth_key", key}, {"Auth_Key", "nope"}}, true},
      {"empty key, empty value", "", {{"auth_key", ""}}, true},
      {"empty key, no header", "", {}, false},
      {"empty key, some value", "", {{"auth_key", "x"}}, false},
      {"key with a NUL inside", std::string("a\0b", 3), {{"auth_key", "a"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(passes(c.key, c.headers), c.accepted) << c.name;
}

}  // namespace
}  // namespace vdiskd::api
