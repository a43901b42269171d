/*
 * Turns cron text into one bit set per field and finds the next matching second by walking the
 * calendar. Parsing goes from white-space splitting to fields, comma-separated items and single
 * values, and the first error found is passed up as text. Each value is a bit whose index is the
 * value itself, so the search tests bits while it steps from year down to second. The two star
 * flags recorded while parsing decide how the search combines day of month with day of week.
 */
#include "cron_schedule.hpp"

#include <trelvon/timestamp/civil.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>

namespace trelvon::scheduler_core::detail {
namespace {

// Length of the Unicode white-space character at the front of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  // `s` must not be empty; split_fields calls this only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (s.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
    return 0;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  const std::array<std::string_view, 12>* names;  // value min + k for names[k], or null
  std::size_t name_count;
};

constexpr std::array<std::string_view, 12> month_names{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
// The array type is shared with the months, so five entries stay empty; name_count 7 ends the
// lookup before them.
constexpr std::array<std::string_view, 12> weekday_names{"sun", "mon", "tue", "wed",
                                                         "thu", "fri", "sat"};

// In the order the fields are written: parse() pairs entry k with field k.
constexpr std::array<FieldSpec, 6> field_specs{{
    {"seconds", 0, 59, nullptr, 0},
    {"minutes", 0, 59, nullptr, 0},
    {"hours", 0, 23, nullptr, 0},
    {"day-of-month", 1, 31, nullptr, 0},
    {"month", 1, 12, &month_names, 12},
    {"day-of-week", 0, 7, &weekday_names, 7},
}};

using Bits = std::bitset<64>;

// Text that starts with a digit must be a number to its last character, so `5x` falls through to
// the invalid-value error. A number too large for `unsigned` is reported as out of range, with its
// digits as written.
tl::expected<unsigned, std::string> parse_value(const FieldSpec& spec, std::string_view text) {
  if (text.empty()) return tl::unexpected(fmt::format("{} field: missing value", spec.name));
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc{} && end == text.data() + text.size() && (v < spec.min || v > spec.max))) {
      return tl::unexpected(fmt::format("{} field: value {} is out of range {}-{}", spec.name, text,
                                        spec.min, spec.max));
    }
    if (ec == std::errc{} && end == text.data() + text.size()) return v;
  } else if (spec.names != nullptr && text.size() == 3) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t k = 0; k < spec.name_count; ++k) {
      if ((*spec.names)[k] == lower) return spec.min + static_cast<unsigned>(k);
    }
  }
  return tl::unexpected(fmt::format("{} field: invalid value `{}`", spec.name, text));
}

// Reduces the item to first, last and step, then sets the bits. For hours, `9-17/2` sets 9, 11,
// 13, 15 and 17; for minutes, `5/20` sets 5, 25 and 45, and a plain `5` sets one bit.
tl::expected<Bits, std::string> parse_item(const FieldSpec& spec, std::string_view item) {
  std::string_view base = item;
  unsigned step = 1;
  bool stepped = false;
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    unsigned s = 0;
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), s);
    if (step_text.empty() || ec != std::errc{} || end != step_text.data() + step_text.size() ||
        s == 0 || !std::isdigit(static_cast<unsigned char>(step_text[0]))) {
      return tl::unexpected(fmt::format(
          "{} field: invalid step `{}` (a whole number of at least 1)", spec.name, step_text));
    }
    step = s;
    stepped = true;
  }
  unsigned first = spec.min;
  unsigned last = spec.max;
  if (base != "*") {
    const auto dash = base.find('-');
    auto lo = parse_value(spec, base.substr(0, dash));
    if (!lo) return tl::unexpected(std::move(lo.error()));
    first = *lo;
    if (dash != std::string_view::npos) {
      auto hi = parse_value(spec, base.substr(dash + 1));
      if (!hi) return tl::unexpected(std::move(hi.error()));
      last = *hi;
      if (first > last) {
        return tl::unexpected(
            fmt::format("{} field: range {} starts after its end", spec.name, base));
      }
    } else if (!stepped) {
      last = first;
    }
  }
  Bits bits;
  // `v` never passes `last`, so `last - v` cannot wrap below zero. With `7/4294967295` in minutes,
  // 59 - 7 = 52 is less than the step and the loop ends after one bit.
  for (unsigned v = first;; v += step) {
    bits.set(v);
    if (last - v < step) break;  // also keeps a huge step from wrapping around
  }
  return bits;
}

tl::expected<Bits, std::string> parse_field(const FieldSpec& spec, std::string_view text) {
  Bits bits;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    // For the last item `comma` is npos and the oversized length is cut to the end of the text. A
    // trailing comma leaves `start` at the end, which gives an empty item and the error below.
    const std::string_view item = text.substr(start, comma - start);
    if (item.empty()) {
      return tl::unexpected(fmt::format("{} field: empty element in `{}`", spec.name, text));
    }
    auto b = parse_item(spec, item);
    if (!b) return tl::unexpected(std::move(b.error()));
    bits |= *b;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

template <std::size_t N>
std::bitset<N> narrow(const Bits& bits) {
  std::bitset<N> out;
  for (std::size_t k = 0; k < N; ++k) out[k] = bits[k];
  return out;
}

// Ties the constant in the header to the calendar functions: 47847 days of 86400 seconds make
// 4133980800.
static_assert(timestamp::days_from_civil(2101, 1, 1) * 86400 == horizon_end_seconds);

}  // namespace

// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t k = 0;
  std::size_t start = 0;
  bool in_field = false;
  while (k < text.size()) {
    const std::size_t ws = white_space_at(text.substr(k));
    if (ws > 0) {
      if (in_field) out.push_back(text.substr(start, k - start));
      in_field = false;
      k += ws;
    } else {
      if (!in_field) start = k;
      in_field = true;
      // A byte at a time is enough: in UTF-8 the later bytes of a character are 0x80 to 0xbf,
      // which start none of the white-space forms tested.
      ++k;
    }
  }
  if (in_field) out.push_back(text.substr(start));
  return out;
}

tl::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.size() != field_specs.size()) {
    return tl::unexpected(fmt::format(
        "expected 6 fields (seconds minutes hours day-of-month month day-of-week), found {}",
        fields.size()));
  }
  std::array<Bits, 6> bits;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    auto b = parse_field(field_specs[k], fields[k]);
    if (!b) return tl::unexpected(std::move(b.error()));
    bits[k] = *b;
  }
  CronSchedule s;
  s.seconds = narrow<60>(bits[0]);
  s.minutes = narrow<60>(bits[1]);
  s.hours = narrow<24>(bits[2]);
  s.days_of_month = narrow<32>(bits[3]);
  s.months = narrow<13>(bits[4]);
  Bits weekdays = bits[5];
  // Must come before narrowing to 7 bits, which drops bit 7.
  if (weekdays[7]) weekdays.set(0);  // 7 is Sunday too
  s.days_of_week = narrow<7>(weekdays);
  s.day_of_month_star = fields[3].front() == '*';
  s.day_of_week_star = fields[5].front() == '*';
  return s;
}

// Rounding down to seconds matters before 1970: half a second before the epoch, -500000
// microseconds, gives -1 and then 0, the epoch itself. Truncation toward zero would give 1 and
// skip that second.
std::optional<std::int64_t> CronSchedule::next_after(std::int64_t after_micros) const {
  using timestamp::civil_from_days;
  using timestamp::days_from_civil;
  using timestamp::days_in_month;
  using timestamp::floor_div;
  // The first whole second strictly after the instant.
  const std::int64_t start = floor_div(after_micros, 1'000'000) + 1;
  if (start >= horizon_end_seconds) return std::nullopt;
  const std::int64_t start_day = floor_div(start, 86400);
  const auto start_civil = civil_from_days(start_day);
  const auto second_of_day = static_cast<unsigned>(start - start_day * 86400);
  const unsigned h0 = second_of_day / 3600;
  const unsigned mi0 = second_of_day / 60 % 60;
  const unsigned s0 = second_of_day % 60;

  auto day_matches = [&](std::int64_t y, unsigned m, unsigned d) {
    const std::int64_t days = days_from_civil(y, m, d);
    const bool dom = days_of_month[d];
    const bool dow = days_of_week[timestamp::weekday(days)];
    if (day_of_month_star || day_of_week_star) return dom && dow;
    return dom || dow;
  };

  // The calendar, weekdays included, repeats every 400 years: a search that finds no matching
  // day in 400 years finds none at all.
  for (std::int64_t y = start_civil.year; y <= 2100 && y <= start_civil.year + 400; ++y) {
    // The first_* flags apply the lower bound taken from the start only while the larger units
    // still equal it. Starting at 23:00:01 with `0 0 * * * *`, the rest of hour 23 has no match;
    // the next day is not the first day, so hours restart at 0 and give 00:00:00.
    const bool first_year = y == start_civil.year;
    for (unsigned m = first_year ? start_civil.month : 1; m <= 12; ++m) {
      if (!months[m]) continue;
      const bool first_month = first_year && m == start_civil.month;
      for (unsigned d = first_month ? start_civil.day : 1; d <= days_in_month(y, m); ++d) {
        if (!day_matches(y, m, d)) continue;
        const bool first_day = first_month && d == start_civil.day;
        for (unsigned h = first_day ? h0 : 0; h < 24; ++h) {
          if (!hours[h]) continue;
          const bool first_hour = first_day && h == h0;
          for (unsigned mi = first_hour ? mi0 : 0; mi < 60; ++mi) {
            if (!minutes[mi]) continue;
            const bool first_minute = first_hour && mi == mi0;
            for (unsigned s = first_minute ? s0 : 0; s < 60; ++s) {
              if (seconds[s]) {
                return days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
              }
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace trelvon::scheduler_core::detail
