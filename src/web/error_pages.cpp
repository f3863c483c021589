/*
 * Answers a failed request with a ready-made HTML page. A constant table holds the code, the
 * reason and the sentence of each page; the first use renders all of them once, and later answers
 * only look a page up by its code. After that the pages are only read, so threads can share them.
 * A status without a row falls back to the row of 500, which must therefore stay in the table.
 */
#include "web/error_pages.h"

#include <array>
#include <cstdint>
#include <string>

#include "log/logger.h"

namespace vdiskd::web {

namespace {

// One row, from which one page is rendered. The texts go into the HTML unescaped, so a row must
// contain no '<' or '&' that is meant literally.
struct PageText {
  std::uint16_t code;
  std::string_view reason;
  // A "\n" stands for a break of the paragraph's line, which goes on indented under <p>.
  std::string_view sentence;
};

// Codes are looked up from the top, so a second row with the same code would never be served. 502,
// for example, has no row and is answered with the 500 page.
constexpr PageText page_texts[] = {
    {400, "Bad Request", "The request could not be understood by the server due\nto malformed syntax."},
    {401, "Unauthorized", "The request requires user authentication."},
    {402, "Payment Required", "The request could not be processed due to lack of\npayment."},
    {403, "Forbidden", "The server refused to authorize the request."},
    {404, "Not Found", "The requested resource could not be found."},
    {405, "Method Not Allowed", "The request method is not supported for the\nrequested resource."},
    {406, "Not Acceptable",
     "The requested resource is capable of generating\nonly content not acceptable according to "
     "the Accept headers sent in the\nrequest."},
    {407, "Proxy Authentication Required", "Authentication with the proxy is\nrequired."},
    {408, "Request Timeout", "The server timed out waiting for the\nrequest."},
    {409, "Conflict", "The request could not be processed because of a conflict\nin the request."},
    {410, "Gone",
     "The resource requested is no longer available and will not be\navailable again."},
    {411, "Length Required",
     "The request did not specify the length of its\ncontent, which is required by the requested "
     "resource."},
    {412, "Precondition Failed",
     "The server does not meet one of the\npreconditions specified in the request."},
    {413, "Payload Too Large", "The request is larger than the server is\nwilling or able to process."},
    {414, "URI Too Long", "The URI provided was too long for the server to\nprocess."},
    {415, "Unsupported Media Type",
     "The request entity has a media type which\nthe server or resource does not support."},
    {416, "Range Not Satisfiable",
     "The portion of the requested file cannot be\nsupplied by the server."},
    {417, "Expectation Failed",
     "The server cannot meet the requirements of the\nExpect request-header field."},
    {418, "I'm a teapot", "I was requested to brew coffee, and I am a\nteapot."},
    {421, "Misdirected Request", "The server cannot produce a response for this\nrequest."},
    {422, "Unprocessable Entity",
     "The request was well-formed but was unable to\nbe followed due to semantic errors."},
    {426, "Upgrade Required",
     "Switching to the protocol in the Upgrade header\nfield is required."},
    {428, "Precondition Required", "The server requires the request to be\nconditional."},
    {429, "Too Many Requests", "Too many requests have been received\nrecently."},
    {431, "Request Header Fields Too Large",
     "The server is unwilling to process\nthe request because either an individual header "
     "field, or all\nthe header fields collectively, are too large."},
    {451, "Unavailable For Legal Reasons",
     "The requested resource is\nunavailable due to a legal demand to deny access to this\n"
     "resource."},
    {500, "Internal Server Error",
     "The server encountered an internal error\nwhile processing this request."},
    {501, "Not Implemented",
     "The server either does not recognize the request\nmethod, or it lacks the ability to "
     "fulfill the request."},
    {503, "Service Unavailable", "The server is currently unavailable."},
    {504, "Gateway Timeout",
     "The server did not receive a timely\nresponse from an upstream server."},
    {510, "Not Extended",
     "Further extensions to the request are required for\nthe server to fulfill it."},
};
constexpr std::size_t page_count = std::size(page_texts);

std::string indent(std::size_t n) { return std::string(n, ' '); }

// Copies the sentence and puts the blanks behind each line break: that of 408 gives "waiting for
// the", a new line, 16 blanks and "request.". A sentence without a break comes out unchanged.
std::string paragraph(const PageText& page) {
  // The page of 428 has its continuation one blank short of the others.
  const std::size_t blanks = page.code == 428 ? 15 : 16;
  std::string out;
  for (char c : page.sentence) {
    out.push_back(c);
    if (c == '\n') out.append(blanks, ' ');
  }
  return out;
}

// Builds the page line by line, each with its own indent. For 404 the title reads "404 Not Found"
// and the heading "404: Not Found".
std::string render(const PageText& page) {
  const std::string status = std::to_string(page.code);
  struct Line {
    std::size_t indent;
    std::string text;
  };
  const Line lines[] = {
      {12, "<!DOCTYPE html>"},
      {12, "<html>"},
      {12, "<head>"},
      {16, "<meta charset=\"utf-8\">"},
      {16, "<title>" + status + " " + std::string(page.reason) + "</title>"},
      {12, "</head>"},
      {12, "<body align=\"center\">"},
      {16, "<div align=\"center\">"},
      {20, "<h1>" + status + ": " + std::string(page.reason) + "</h1>"},
      {20, "<p>" + paragraph(page) + "</p>"},
      {20, "<hr />"},
      {20, "<small>" + std::string(product_word) + "</small>"},
      {16, "</div>"},
      {12, "</body>"},
      {12, "</html>"},
  };
  // The page begins with an empty line and ends in 8 blanks with no line break after them; both
  // are part of the page text.
  std::string out = "\n";
  for (const Line& line : lines) out += indent(line.indent) + line.text + "\n";
  return out + indent(8);
}

struct Page {
  std::uint16_t code;
  std::string text;
};

const std::array<Page, page_count>& pages() {
  // A static local is initialised once, even when several threads arrive together; the others wait
  // until it is done. Calling register_error_pages() early moves that work out of the first error
  // answer.
  static const std::array<Page, page_count> built = [] {
    std::array<Page, page_count> out;
    for (std::size_t i = 0; i < page_count; ++i) out[i] = {page_texts[i].code, render(page_texts[i])};
    return out;
  }();
  return built;
}

// Null when no page has the code; otherwise the pointer goes into the static array and outlives
// the request.
const Page* find_page(std::uint16_t code) {
  for (const Page& page : pages())
    if (page.code == code) return &page;
  return nullptr;
}

}  // namespace

void register_error_pages() { (void)pages(); }

Response error_response(HttpStatus status) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service,
             "Responding with " + log::paint(status.text(), log::Style::red) + " catcher.");
  const Page* page = find_page(status.code);
  if (!page) {
    VDISKD_LOG(log::Severity::error, log::Kind::indented, log::Origin::service,
               "No catcher found for " + status.text() + ". Using 500 catcher.");
    // This lookup finds a page because the table has a row for 500; removing that row would leave
    // a null pointer to be dereferenced below.
    page = find_page(500);
  }
  Response response;
  // The code of the page, not of the argument, so that status and text agree: 502 is logged as
  // itself but goes out as 500.
  response.status = HttpStatus{page->code};
  response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  response.body = Response::sized(page->text);
  return response;
}

}  // namespace vdiskd::web
