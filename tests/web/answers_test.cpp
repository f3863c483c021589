/*
 * Checks that a serialisation error given to json() becomes a failure outcome with status 500.
 */
#include "web/router.h"

#include <gtest/gtest.h>

namespace vdiskd::web {
namespace {

TEST(Answers, JsonSerialisationFailureIs500) {
  RouteOutcome outcome = json(std::unexpected(std::string("bad float")));
  ASSERT_TRUE(outcome.is_failure());
  EXPECT_EQ(outcome.status().code, 500);
}

}  // namespace
}  // namespace vdiskd::web
