/*
 * Turns filter text into a default threshold and a list of target prefixes, then decides whether
 * an event's level reaches the threshold for its target. Parsing fills a local Filter and returns
 * it only once the whole text has proved valid, so an error never yields a half-built one. The
 * final sort by length lets the matching loop stop at its first hit.
 */
#include <trelvon/log/filter.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace trelvon::log {
namespace {

// Returns a view into the caller's text, so nothing is copied. The casts matter because isspace is
// undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An empty result is not yet an error: parse takes an unknown bare word as a target name, but
// rejects an unknown word after '='.
std::optional<Threshold> parse_threshold(std::string_view word) {
  std::string lower;
  for (char c : word)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Threshold::trace;
  if (lower == "debug") return Threshold::debug;
  if (lower == "info") return Threshold::info;
  if (lower == "warn") return Threshold::warn;
  if (lower == "error") return Threshold::error;
  if (lower == "off") return Threshold::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators; it keeps the five-character width.
  return "?????";
}

Filter::Filter() = default;

tl::expected<Filter, FilterParseError> Filter::parse(std::string_view text) {
  Filter filter;
  text = trim(text);
  if (text.empty()) return tl::unexpected(FilterParseError{"empty filter"});
  while (true) {
    // For the last piece comma is npos, and substr then takes all the remaining text.
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    // Catches doubled commas and a trailing one: "info," leaves an empty second piece.
    if (piece.empty()) {
      return tl::unexpected(FilterParseError{"invalid filter directive"});
    }
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto threshold = parse_threshold(piece);
      if (!threshold) {
        // A bare word that is not a level names a target enabled at every level.
        if (!valid_target(piece)) {
          return tl::unexpected(FilterParseError{"invalid filter directive"});
        }
        filter.targeted_.push_back(Directive{std::string(piece), Threshold::trace});
      } else {
        // The last bare level wins, so "info,debug" ends with a default of debug.
        filter.default_ = *threshold;
      }
    } else {
      // Only the first '=' splits, so "a=b=info" gives the level "b=info" and is rejected.
      std::string_view target = trim(piece.substr(0, eq));
      std::string_view level = trim(piece.substr(eq + 1));
      auto threshold = parse_threshold(level);
      if (!threshold) {
        return tl::unexpected(FilterParseError{
            "error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
            "\"info\", \"debug\", \"trace\""});
      }
      if (!valid_target(target)) {
        return tl::unexpected(FilterParseError{"invalid filter directive"});
      }
      // A later directive for the same target replaces the earlier one.
      auto same = std::find_if(filter.targeted_.begin(), filter.targeted_.end(),
                               [&](const Directive& d) { return d.target == target; });
      if (same != filter.targeted_.end()) {
        same->threshold = *threshold;
      } else {
        filter.targeted_.push_back(Directive{std::string(target), *threshold});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::stable_sort(
      filter.targeted_.begin(), filter.targeted_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::passes(Level level, std::string_view target) const {
  Threshold threshold = default_;
  for (const auto& d : targeted_) {
    // substr clamps to the target's length, so a target shorter than the prefix just compares
    // unequal. The match is purely textual and needs no "::" boundary: "trelvon" also covers
    // "trelvon_x".
    if (target.substr(0, d.target.size()) == d.target) {
      threshold = d.threshold;
      break;
    }
  }
  // Relies on Level and Threshold sharing their numbers; off is 5, above error at 4, so no level
  // reaches it.
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold);
}

Threshold Filter::most_verbose() const {
  Threshold t = default_;
  // A lower number is more verbose: "info,chatty=debug" gives min(2, 1), which is debug.
  for (const auto& d : targeted_) t = std::min(t, d.threshold);
  return t;
}

}  // namespace trelvon::log
