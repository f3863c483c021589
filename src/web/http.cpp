#include "web/http.h"

#include <array>

namespace vdiskd::web {

namespace {
constexpr std::array<std::string_view, 9> method_names = {"GET",     "PUT",  "POST",  "DELETE", "OPTIONS",
                                                          "HEAD",    "TRACE", "CONNECT", "PATCH"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct Reason {
  std::uint16_t code;
  std::string_view phrase;
};
// The IANA registry's phrases; 418 is the teapot.
constexpr Reason reasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
    {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
    {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
};
}  // namespace

std::string_view to_string(Method m) { return method_names[static_cast<std::size_t>(m)]; }

std::optional<Method> parse_method(std::string_view text, bool ignore_case) {
  for (std::size_t i = 0; i < method_names.size(); ++i)
    if (ignore_case ? iequals(text, method_names[i]) : text == method_names[i])
      return static_cast<Method>(i);
  return std::nullopt;
}

bool carries_body(Method m) {
  return m == Method::Put || m == Method::Post || m == Method::Delete || m == Method::Patch;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

const Header* find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return &h;
  return nullptr;
}

std::string_view HttpStatus::reason() const {
  for (const Reason& r : reasons)
    if (r.code == code) return r.phrase;
  return {};
}

std::string HttpStatus::text() const {
  std::string out = std::to_string(code);
  out += ' ';
  out += reason();
  return out;
}

}  // namespace vdiskd::web
