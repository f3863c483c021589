#pragma once
// The syntax of HTTP as the service speaks it: methods, statuses and headers, media types and
// the preferred Accept entry, a request's format and how it shows in the log, keep-alive,
// HTTP dates, and the items of a query.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::web {

struct Request;

// --- methods, statuses, headers ----------------------------------------------------------

enum class Method : std::uint8_t { Get, Put, Post, Delete, Options, Head, Trace, Connect, Patch };

std::string_view to_string(Method);  // "GET", ...
// Exact upper case on the wire; ignore_case for the form override.
std::optional<Method> parse_method(std::string_view text, bool ignore_case = false);
// PUT, POST, DELETE and PATCH carry a body.
bool carries_body(Method);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

bool iequals(std::string_view a, std::string_view b);
// The first header of that name, compared without regard to letter case.
const Header* find_header(const Headers& headers, std::string_view name);

struct HttpStatus {
  std::uint16_t code = 200;
  // The registered reason phrase ("I'm a teapot" for 418); empty for an unknown code.
  std::string_view reason() const;
  // "404 Not Found"
  std::string text() const;
  friend bool operator==(HttpStatus, HttpStatus) = default;
};

// --- media types -------------------------------------------------------------------------

struct MediaTypeParam {
  std::string name;
  std::string value;
};

struct MediaType {
  std::string type;
  std::string subtype;
  std::vector<MediaTypeParam> params;  // in the order given

  // "type/subtype" followed by "; name=value" for each parameter.
  std::string text() const;
  // Both parts are "*": the format that matches everything.
  bool is_any() const { return type == "*" && subtype == "*"; }
  // Neither part is "*".
  bool fully_specified() const { return type != "*" && subtype != "*"; }
  // How many of type and subtype are not "*" (0, 1 or 2).
  int specificity() const { return (type != "*") + (subtype != "*"); }
  const MediaTypeParam* param(std::string_view name) const;
};

// "type/subtype *( ; name=value )", blanks around the separators allowed, quoted values
// unquoted. nullopt for anything else.
std::optional<MediaType> parse_media_type(std::string_view text);

// Types agree and subtypes agree; "*" on either side agrees with anything; letter case and
// parameters play no part.
bool agrees(const MediaType& a, const MediaType& b);

// The same type and subtype, letter case ignored.
bool same_type(const MediaType& a, const MediaType& b);

// --- Accept and the request's format -----------------------------------------------------

// The preferred entry of all Accept lines of a request taken as one list; nullopt without an
// Accept header. An Accept header with no usable entry counts as "*/*".
std::optional<MediaType> preferred_accept(const Headers& headers);

// A request's format. For methods that carry a body: the Content-Type (nullopt when absent or
// not a media type). For the others: the preferred Accept entry, "*/*" without an Accept header.
std::optional<MediaType> request_format(const Request& request);

// "GET /vdisk/x/info application/json": the method (green), the target as received (blue) and,
// unless it is "any", the request's format (yellow).
std::string describe_request(const Request& request);

// --- keep-alive ---------------------------------------------------------------------------

// Some Connection header of the list names the token (compared without letter case).
bool has_connection_token(const Headers& headers, std::string_view token);

// HTTP/1.1 unless "close" is asked for; HTTP/1.0 only when "keep-alive" is.
bool keeps_alive(unsigned version, const Headers& headers);

// --- dates --------------------------------------------------------------------------------

// The time as an HTTP-date in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t when);
// Formatted once per second per thread: every answer carries it.
std::string_view http_date_now();

// --- query items --------------------------------------------------------------------------

// The items of a query exactly as sent: split at "&", the key up to the first "=", the value
// after it; nothing is percent-decoded.
struct QueryItem {
  std::string_view key;
  std::string_view value;  // empty for an item without "="
};

std::vector<QueryItem> query_items(std::string_view query);

}  // namespace vdiskd::web
