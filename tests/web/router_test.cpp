#include "web/router.h"

#include <gtest/gtest.h>

#include "web/pipeline_harness.h"

namespace vdiskd::web {
namespace {

TEST(Router, DefaultRankFollowsPatternShape) {
  struct Case {
    std::string_view pattern;
    int rank;
  };
  const Case cases[] = {
      {"/a/b?x=1&<y>", -6}, {"/a?<x>", -5},          {"/a/b", -4},
      {"/", -4},            {"/a/<id>?x=1", -3},     {"/vdisk/<path>/rct?<enabled>", -2},
      {"/vdisk/<path>/content?<ranges>", -2},      {"/vdisk/<path>/info", -1},
      {"/vdisk/<path>/rct/<rct_id>/changes", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(default_rank(c.pattern), c.rank) << c.pattern;
}

std::vector<std::string_view> candidate_names(const Router& router, Method method,
                                              std::string target, Headers headers = {}) {
  Request request;
  request.method = method;
  request.target = std::move(target);
  request.headers = std::move(headers);
  std::vector<std::string_view> names;
  for (const MountedRoute* route : router.candidates(request)) names.push_back(route->entry->name);
  return names;
}

using Names = std::vector<std::string_view>;

TEST(Router, CandidatesByMethodAndShapeInRankOrder) {
  Router router(testing::test_routes);
  // "special" is listed last but static paths rank before dynamic ones, and the explicit
  // rank 5 of "fallback" puts it after "first".
  EXPECT_EQ(candidate_names(router, Method::Get, "/items/special"), (Names{"special", "first", "fallback"}));
  EXPECT_EQ(candidate_names(router, Method::Get, "/items/7?x=1"), (Names{"first", "fallback"}));
  EXPECT_EQ(candidate_names(router, Method::Get, "//items///7/"), (Names{"first", "fallback"}));
  EXPECT_EQ(candidate_names(router, Method::Get, "/Items/7"), Names{});
  EXPECT_EQ(candidate_names(router, Method::Get, "/items/a%2Fb/c"), Names{});
  EXPECT_EQ(candidate_names(router, Method::Delete, "/json"), Names{});
  EXPECT_EQ(candidate_names(router, Method::Get, "/json/extra"), Names{});
}

TEST(Router, AcceptPreferenceSelectsFormat) {
  Router router(testing::test_routes);
  struct Case {
    std::optional<std::string> accept;
    bool reaches;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"*/*", true},
      {"application/*", true},
      {"APPLICATION/JSON; charset=utf-8", true},
      {"text/html", false},
      {"text/*", false},
      {"text/html;q=0.5, application/json", true},      // the entry without weight wins
      {"application/json;q=0.1, text/html;q=0.9", false},  // the heavier entry wins
      {"text/html;q=0.9, application/json;q=0.95", true},
      {"text/*, application/json", true},               // the more specific entry wins
      {"application/json, text/html", true},            // a later equal entry does not replace
      {"text/html, application/json", false},
      {"not a media type", true},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (c.accept) headers.push_back({"Accept", *c.accept});
    EXPECT_EQ(candidate_names(router, Method::Get, "/json", headers).size(), c.reaches ? 1u : 0u)
        << (c.accept ? *c.accept : "<no Accept>");
  }
}

TEST(Router, BodyMethodsNeedFullySpecifiedContentType) {
  Router router(testing::test_routes);
  struct Case {
    std::optional<std::string> content_type;
    bool reaches;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/*", false},
      {"*/*", false},
      {"text/plain", false},
      {"json", false},
  };
  for (const Case& c : cases) {
    Headers headers{{"Accept", "text/html"}};  // plays no part for a body method
    if (c.content_type) headers.push_back({"Content-Type", *c.content_type});
    EXPECT_EQ(candidate_names(router, Method::Post, "/upload", headers).size(), c.reaches ? 1u : 0u)
        << (c.content_type ? *c.content_type : "<no Content-Type>");
  }
}

TEST(Router, RouteTextForm) {
  Router router(testing::test_routes);
  const auto& mounted = router.mounted();
  ASSERT_GE(mounted.size(), 3u);
  EXPECT_EQ(describe_route(mounted[0]), "GET /json application/json (json)");
  EXPECT_EQ(describe_route(mounted[2]), "GET /items/<id> [5] (fallback)");
  EXPECT_EQ(mounted[0].rank, -4);
  EXPECT_EQ(mounted[1].rank, -1);
}

}  // namespace
}  // namespace vdiskd::web
