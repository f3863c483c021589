/*
 * Checks the HTML error pages that error_response builds from a bare status code. One page is
 * compared whole, which fixes the layout; a few others are searched for their line breaks, and a
 * table then checks title, heading, content type and length for a wide range of codes. Codes
 * without a page must give the 500 page. Each test takes the response apart with the harness
 * helpers header_of and body_of, so no server or route is involved.
 */
#include "web/error_pages.h"

#include <gtest/gtest.h>

#include "web/pipeline_harness.h"

namespace vdiskd::web {
namespace {

using testing::body_of;
using testing::header_of;

// The comparison includes the newline before the doctype and the eight blanks after the last line,
// so a change in the template's indentation fails here.
TEST(ErrorPages, NotFoundPageByteForByte) {
  Response r = error_response(HttpStatus{404});
  EXPECT_EQ(r.effective_status().code, 404);
  EXPECT_EQ(header_of(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_of(r),
            "\n"
            "            <!DOCTYPE html>\n"
            "            <html>\n"
            "            <head>\n"
            "                <meta charset=\"utf-8\">\n"
            "                <title>404 Not Found</title>\n"
            "            </head>\n"
            "            <body align=\"center\">\n"
            "                <div align=\"center\">\n"
            "                    <h1>404: Not Found</h1>\n"
            "                    <p>The requested resource could not be found.</p>\n"
            "                    <hr />\n"
            "                    <small>vdiskd</small>\n"
            "                </div>\n"
            "            </body>\n"
            "            </html>\n"
            "        ");
}

// A long paragraph starts at 20 blanks, but its further lines start at 16. The breaks are part of
// the expected text, so rewrapping a message changes the page.
TEST(ErrorPages, ParagraphsBreakOntoIndentedLines) {
  const std::string page = body_of(error_response(HttpStatus{406}));
  EXPECT_NE(page.find("                    <p>The requested resource is capable of generating\n"
                      "                only content not acceptable according to the Accept headers "
                      "sent in the\n"
                      "                request.</p>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(body_of(error_response(HttpStatus{400}))
                .find("<p>The request could not be understood by the server due\n"
                      "                to malformed syntax.</p>\n"),
            std::string::npos);
}

// This page's second line has 15 blanks, one fewer than the wrapped lines of 400 and 406; evening
// out the indentation would break the match.
TEST(ErrorPages, PreconditionRequiredContinuesWithFifteenBlanks) {
  const std::string page = body_of(error_response(HttpStatus{428}));
  EXPECT_NE(page.find("<p>The server requires the request to be\n"
                      "               conditional.</p>"),
            std::string::npos)
      << page;
}

TEST(ErrorPages, EveryCodeHasItsOwnPage) {
  struct Case {
    std::uint16_t code;
    std::string_view reason;
  };
  const Case cases[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {510, "Not Extended"},
  };
  // Title and heading join code and reason differently: "404 Not Found" against "404: Not Found".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Response r = error_response(HttpStatus{c.code});
    const std::string page = body_of(r);
    const std::string code = std::to_string(c.code);
    EXPECT_EQ(r.effective_status().code, c.code);
    EXPECT_EQ(header_of(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.find("<title>" + code + " " + std::string(c.reason) + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + code + ": " + std::string(c.reason) + "</h1>"), std::string::npos);
    // Lines end in a bare LF, so a carriage return brought in by the page source would show up
    // here.
    EXPECT_EQ(page.find("\r"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</html>\n        "));
    // std::get throws if the body is not a SizedBody, which fails the test; the stated length must
    // equal the bytes held.
    const auto& sized = std::get<SizedBody>(r.body);
    EXPECT_EQ(sized.length, sized.bytes.size());
  }
}

// The status changes along with the page: 502 is answered as 500, not as 502 with the text of 500.
// The same holds for codes that are no errors, such as 200 and 302.
TEST(ErrorPages, CodeWithoutPageFallsBackTo500) {
  for (std::uint16_t code : {200, 302, 419, 502, 599}) {
    SCOPED_TRACE(code);
    Response r = error_response(HttpStatus{code});
    EXPECT_EQ(r.effective_status().code, 500);
    EXPECT_EQ(body_of(r), body_of(error_response(HttpStatus{500})));
  }
}

}  // namespace
}  // namespace vdiskd::web
