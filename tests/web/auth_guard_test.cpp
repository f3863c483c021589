/*
 * Runs the key guard on hand-built requests to pin which auth_key headers it lets through.
 */
#include "web/auth_guard.h"

#include <gtest/gtest.h>

#include "web/app_state.h"

namespace vdiskd::web {
namespace {

// Stores `key` as the state's key before freezing it, then runs the guard once; each refusal must
// also carry 401.
bool passes(std::string_view key, Headers headers) {
  AppState state;
  state.add(AuthKey{std::string(key)});
  state.freeze();
  Request request;
  request.target = "/x";
  request.headers = std::move(headers);
  request.state = &state;
  auto guard = AuthKeyGuard::from_request(request);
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
  // The name matches in either case, the value byte for byte, and only the first matching header
  // counts. With an empty key, an empty value passes but an absent header does not. The key with a
  // NUL shows that comparison must not stop there: "a" differs from the three stored bytes.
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

// Having no key differs from having an empty one: the empty value that passes against a stored ""
// is refused here. A null state is refused as well.
TEST(AuthKeyGuard, WithoutStoredKeyNobodyPasses) {
  AppState empty;
  Request request;
  request.headers = {{"auth_key", ""}};
  request.state = &empty;
  EXPECT_FALSE(AuthKeyGuard::from_request(request).has_value());
  request.state = nullptr;
  EXPECT_FALSE(AuthKeyGuard::from_request(request).has_value());
}

}  // namespace
}  // namespace vdiskd::web
