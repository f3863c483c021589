#include "web/http.h"

#include <array>
#include <charconv>
#include <chrono>

#include "log/logger.h"
#include "text/strings.h"
#include "web/request.h"

namespace vdiskd::web {

namespace {
// The position of a name is the number of its Method value, in both directions, so the order must
// follow the enum.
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

// An unknown or empty text gives nullopt. Without ignore_case, "get" is unknown.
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

// The first match wins when a header is repeated. The pointer goes into headers and may be lost
// once that list changes.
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

// A code without a phrase keeps the blank after the number: 299 gives "299 ".
std::string HttpStatus::text() const {
  std::string out = std::to_string(code);
  out += ' ';
  out += reason();
  return out;
}

namespace {

// RFC 7230 tchar, so that "*" is a token too.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

bool part_agrees(std::string_view a, std::string_view b) {
  return a == "*" || b == "*" || iequals(a, b);
}

// The parts of a text split at `sep` outside double quotes, one at a time; a text without
// `sep` is one part, and a `sep` at the end leaves an empty last part.
class QuotedSplit {
 public:
  QuotedSplit(std::string_view text, char sep) : rest_(text), sep_(sep) {}
  // Splitting text/plain; a="x;y"; b=1 at ';' gives three parts, as the one inside the quotes does
  // not count. A quote left open takes the rest of the text into one part.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    bool in_quotes = false;
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      if (in_quotes && rest_[i] == '\\') {
        ++i;
      } else if (rest_[i] == '"') {
        in_quotes = !in_quotes;
      } else if (!in_quotes && rest_[i] == sep_) {
        std::string_view part = rest_.substr(0, i);
        rest_.remove_prefix(i + 1);
        return part;
      }
    }
    done_ = true;
    return rest_;
  }

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};

// Takes a quoted string, undoing its backslash escapes, or a bare token. A quoted value may be
// empty, but a bare one that is empty or has characters outside the token set is refused.
std::optional<std::string> param_value(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  if (!is_token(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string MediaType::text() const {
  std::string out = type + "/" + subtype;
  for (const auto& p : params) out += "; " + p.name + "=" + p.value;
  return out;
}

const MediaTypeParam* MediaType::param(std::string_view name) const {
  for (const auto& p : params)
    if (iequals(p.name, name)) return &p;
  return nullptr;
}

// Any malformed part rejects the whole text: "text" lacks the slash and "text/html; charset" lacks
// the '='. The order of the parameters is kept, and so are repeated names.
std::optional<MediaType> parse_media_type(std::string_view text) {
  QuotedSplit parts(text, ';');
  std::string_view essence = text::trim_blanks(*parts.next());
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MediaType mt;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;
  mt.type = type;
  mt.subtype = subtype;
  while (auto part = parts.next()) {
    std::string_view item = text::trim_blanks(*part);
    if (item.empty()) continue;  // "text/html;" is common enough to accept
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = text::trim_blanks(item.substr(0, eq));
    if (!is_token(name)) return std::nullopt;
    auto value = param_value(text::trim_blanks(item.substr(eq + 1)));
    if (!value) return std::nullopt;
    mt.params.push_back({std::string(name), std::move(*value)});
  }
  return mt;
}

// A "*" on either side matches anything, and parameters play no part.
bool agrees(const MediaType& a, const MediaType& b) {
  return part_agrees(a.type, b.type) && part_agrees(a.subtype, b.subtype);
}

// Here "*" equals only another "*", unlike in agrees().
bool same_type(const MediaType& a, const MediaType& b) {
  return iequals(a.type, b.type) && iequals(a.subtype, b.subtype);
}

namespace {

// An entry of an Accept header; entries that are not media types (or carry a q that is not a
// number in 0..1) are left out.
struct AcceptEntry {
  MediaType media;               // without its q parameter
  std::optional<double> weight;  // the q parameter, when given
};

std::optional<double> parse_weight(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "0.8x" and an empty text are refused, as is a value
  // below 0 or above 1.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 1)
    return std::nullopt;
  return value;
}

// Splits a media type into the type proper and its weight. "text/html; q=0.8; level=1" gives
// weight 0.8 and the one parameter level; of several valid q parameters the last counts. A bad
// weight discards the entry.
std::optional<AcceptEntry> parse_entry(std::string_view text) {
  auto media = parse_media_type(text);
  if (!media) return std::nullopt;
  AcceptEntry entry;
  for (auto& p : media->params) {
    if (p.name != "q" && p.name != "Q") {
      entry.media.params.push_back(std::move(p));
      continue;
    }
    entry.weight = parse_weight(p.value);
    if (!entry.weight) return std::nullopt;
  }
  entry.media.type = std::move(media->type);
  entry.media.subtype = std::move(media->subtype);
  return entry;
}

// Whether `entry` takes the place of the current choice; the first rule that holds decides.
bool replaces(const AcceptEntry& entry, const AcceptEntry& current) {
  // An entry without a weight beats one with any weight: after "text/html;q=0.5", a plain
  // "application/json" takes over.
  if (!entry.weight && current.weight) return true;
  // The defaults make this rule matter only when both have a weight. A missing current weight
  // counts as 1.0, which no parsed weight exceeds, and if both are missing, 0.0 > 1.0 fails.
  if (entry.weight.value_or(0.0) > current.weight.value_or(1.0)) return true;
  if (entry.media.specificity() > current.media.specificity()) return true;
  if (same_type(entry.media, current.media))
    return entry.media.params.size() > current.media.params.size();
  return false;
}

}  // namespace

namespace {

// Hands each usable entry of an Accept value to `take`, in order.
template <typename Take>
void for_each_accept_entry(std::string_view value, Take&& take) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (auto entry = parse_entry(item)) take(std::move(*entry));
  }
}

}  // namespace

// Repeated Accept headers are read as one list, in order. The result tells three cases apart: no
// header gives nullopt, a header without a usable entry gives the full wildcard, and otherwise the
// winning type comes without its weight.
std::optional<MediaType> preferred_accept(const Headers& headers) {
  bool present = false;
  // The first entry, replaced by each later one that wins over the choice so far.
  std::optional<AcceptEntry> choice;
  for (const Header& h : headers) {
    if (!iequals(h.name, "Accept")) continue;
    present = true;
    for_each_accept_entry(h.value, [&](AcceptEntry entry) {
      if (!choice || replaces(entry, *choice)) choice = std::move(entry);
    });
  }
  if (!present) return std::nullopt;
  if (!choice) return MediaType{"*", "*", {}};
  return std::move(choice->media);
}

// The format depends on the method: PUT, POST, DELETE and PATCH are judged by Content-Type, with
// nullopt when it is missing or malformed, and the others by Accept, with the full wildcard when
// there is none. A method override in dispatch therefore changes which header counts.
std::optional<MediaType> request_format(const Request& request) {
  if (carries_body(request.method)) {
    const Header* content_type = request.header("Content-Type");
    if (!content_type) return std::nullopt;
    return parse_media_type(content_type->value);
  }
  return preferred_accept(request.headers).value_or(MediaType{"*", "*", {}});
}

std::string describe_request(const Request& request) {
  std::string out = log::paint(to_string(request.method), log::Style::green);
  out += ' ';
  out += log::paint(request.target, log::Style::blue);
  if (auto format = request_format(request); format && !format->is_any()) {
    out += ' ';
    out += log::paint(format->text(), log::Style::yellow);
  }
  return out;
}

// Looks through the Connection headers until one holds the token, as a list such as "keep-alive,
// Upgrade" can also be spread over several. Comparing whole trimmed items keeps "close" from
// matching inside a longer word.
bool has_connection_token(const Headers& headers, std::string_view token) {
  for (const Header& h : headers) {
    if (!iequals(h.name, "connection")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      if (iequals(text::trim_blanks(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// version is ten times the major number plus the minor: 11 for HTTP/1.1, which persists unless
// told to close, and 10 for HTTP/1.0, which closes unless told to keep alive.
bool keeps_alive(unsigned version, const Headers& headers) {
  if (version >= 11) return !has_connection_token(headers, "close");
  return has_connection_token(headers, "keep-alive");
}

namespace {
constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}
}  // namespace

// The result is 29 characters for a four-digit year, with fixed English names whatever the locale.
// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string format_http_date(std::time_t when) {
  // The civil calendar of the standard library: no gmtime_r or gmtime_s, whose spelling differs
  // between hosts.
  using namespace std::chrono;
  const sys_seconds at = time_point_cast<seconds>(system_clock::from_time_t(when));
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  std::string out;
  out.reserve(29);
  out += day_names[weekday{day}.c_encoding()];
  out += ", ";
  two_digits(out, static_cast<int>(static_cast<unsigned>(date.day())));
  out += ' ';
  out += months[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  out += std::to_string(static_cast<int>(date.year()));
  out += ' ';
  two_digits(out, static_cast<int>(clock.hours().count()));
  out += ':';
  two_digits(out, static_cast<int>(clock.minutes().count()));
  out += ':';
  two_digits(out, static_cast<int>(clock.seconds().count()));
  out += " GMT";
  return out;
}

// Formats again only when the second has changed. The cache is thread_local, so no lock is needed;
// the view is good until this thread's next call, which may rewrite the string.
std::string_view http_date_now() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = format_http_date(now);
    cached_at = now;
  }
  return cached;
}

// Items are views into query and are not decoded. "a=1&b&c=x=y" gives a with 1, b with an empty
// value and c with "x=y", as the first '=' divides.
std::vector<QueryItem> query_items(std::string_view query) {
  std::vector<QueryItem> items;
  // The <= lets an empty last item count: "a&" gives two items, and an empty query gives one with
  // an empty name.
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      items.push_back({item, {}});
    else
      items.push_back({item.substr(0, eq), item.substr(eq + 1)});
    start = end + 1;
  }
  return items;
}

}  // namespace vdiskd::web
