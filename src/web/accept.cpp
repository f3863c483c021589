/*
 * Turns the Accept lines of a request into one list of entries and picks a single media type from
 * it. Each comma-separated item becomes an entry with its weight held apart from the media type,
 * and items that fail to parse drop out. The pick is one pass from the front, where a later entry
 * must beat the current choice to replace it.
 */
#include "web/accept.h"

#include <charconv>
#include <string>

namespace vdiskd::web {

namespace {

std::optional<double> parse_weight(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "0.5x" reads as 0.5 but stops at the x and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 1)
    return std::nullopt;
  return value;
}

std::optional<AcceptEntry> parse_entry(std::string_view text) {
  auto media = parse_media_type(text);
  if (!media) return std::nullopt;
  AcceptEntry entry;
  for (auto& p : media->params) {
    if (p.name != "q" && p.name != "Q") {
      entry.media.params.push_back(std::move(p));
      continue;
    }
    // A repeated q overwrites the one before it, and one refused q drops the whole entry.
    entry.weight = parse_weight(p.value);
    if (!entry.weight) return std::nullopt;
  }
  entry.media.type = std::move(media->type);
  entry.media.subtype = std::move(media->subtype);
  return entry;
}

// Whether `entry` takes the place of the current choice; the first rule that holds decides.
bool replaces(const AcceptEntry& entry, const AcceptEntry& current) {
  if (!entry.weight && current.weight) return true;
  // An absent weight counts as 0 for the entry and 1 for the choice, so this rule can hold only
  // when both are given: 0.8 replaces 0.5.
  if (entry.weight.value_or(0.0) > current.weight.value_or(1.0)) return true;
  if (entry.media.specificity() > current.media.specificity()) return true;
  if (same_type(entry.media, current.media))
    return entry.media.params.size() > current.media.params.size();
  return false;
}

}  // namespace

std::vector<AcceptEntry> parse_accept(std::string_view value) {
  std::vector<AcceptEntry> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (auto entry = parse_entry(item)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<MediaType> preferred_accept(const Headers& headers) {
  bool present = false;
  std::vector<AcceptEntry> entries;
  for (const Header& h : headers) {
    if (!iequals(h.name, "Accept")) continue;
    present = true;
    for (auto& e : parse_accept(h.value)) entries.push_back(std::move(e));
  }
  if (!present) return std::nullopt;
  if (entries.empty()) return MediaType{"*", "*", {}};
  // The pointer stays valid because entries no longer grows from here on.
  const AcceptEntry* choice = &entries.front();
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (replaces(entries[i], *choice)) choice = &entries[i];
  return choice->media;
}

}  // namespace vdiskd::web
