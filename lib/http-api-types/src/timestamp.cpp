/*
 * Turns RFC 3339 text into a microsecond UTC timestamp and prints it back. Parsing first consumes
 * the whole text through a Reader that moves one position forward, then checks the calendar
 * ranges, then subtracts the zone offset and checks the resulting instant. The first failure ends
 * the parse and its text goes back to the caller. Printing splits the stored microseconds into
 * seconds and a rest.
 */
#include <trelvon/http_api_types/timestamp.hpp>

#include <trelvon/timestamp/civil.hpp>

namespace trelvon::http_api_types::timestamp {
namespace {

namespace ts = trelvon::timestamp;

constexpr std::int64_t micros_per_second = 1'000'000;

// Reads RFC 3339 text left to right; every failure is one of four texts.
class Reader {
 public:
  // Keeps only a view, so the caller's text must outlive the Reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly n digits. The largest n used here is 4, so the value cannot overflow.
  tl::expected<unsigned, std::string> digits(std::size_t n) {
    unsigned value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ >= text_.size()) return tl::unexpected(std::string(premature));
      const char c = text_[pos_];
      if (c < '0' || c > '9') return tl::unexpected(std::string(invalid));
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }
  tl::expected<char, std::string> one_of(std::string_view accepted) {
    if (pos_ >= text_.size()) return tl::unexpected(std::string(premature));
    const char c = text_[pos_];
    if (accepted.find(c) == std::string_view::npos) return tl::unexpected(std::string(invalid));
    ++pos_;
    return c;
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peek_digit() const {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }
  // Has no bounds check of its own; call it only after peek has matched.
  void skip() { ++pos_; }
  bool done() const { return pos_ == text_.size(); }

  static constexpr std::string_view premature = "premature end of input";
  static constexpr std::string_view invalid = "input contains invalid characters";

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Declares two variables and may return from the enclosing function, so it needs a braced scope
// and a fresh name each time.
#define TRY(var, expr)                                        \
  auto var##_read = (expr);                                   \
  if (!var##_read) return tl::unexpected(var##_read.error()); \
  const auto var = *var##_read

tl::expected<Timestamp, std::string> parse(std::string_view text) {
  const std::string out_of_range = "input is out of range";
  Reader r(text);
  TRY(year, r.digits(4));
  TRY(dash1, r.one_of("-"));
  TRY(month, r.digits(2));
  TRY(dash2, r.one_of("-"));
  TRY(day, r.digits(2));
  TRY(sep, r.one_of("Tt"));
  TRY(hour, r.digits(2));
  TRY(colon1, r.one_of(":"));
  TRY(minute, r.digits(2));
  TRY(colon2, r.one_of(":"));
  TRY(second, r.digits(2));
  (void)dash1, (void)dash2, (void)sep, (void)colon1, (void)colon2;
  std::int64_t fraction_micros = 0;
  if (r.peek('.')) {
    r.skip();
    // A dot needs at least one digit. This read is bound to fail and is made only to pick the
    // text: premature at the end, invalid otherwise.
    if (!r.peek_digit()) {
      TRY(none, r.digits(1));
      (void)none;
    }
    // The first digit counts 100'000 micros, so ".5" gives 500'000. After six digits scale is 0,
    // and further digits are consumed but cut off, not rounded.
    std::int64_t scale = 100'000;
    while (r.peek_digit()) {
      TRY(d, r.digits(1));
      fraction_micros += static_cast<std::int64_t>(d) * scale;
      scale /= 10;
    }
  }
  TRY(zone, r.one_of("Zz+-"));
  std::int64_t offset_seconds = 0;
  if (zone == '+' || zone == '-') {
    TRY(oh, r.digits(2));
    TRY(colon3, r.one_of(":"));
    TRY(om, r.digits(2));
    (void)colon3;
    if (oh > 23 || om > 59) return tl::unexpected(out_of_range);
    // The cast comes before the sign is applied, because -1 times an unsigned value would wrap.
    offset_seconds = (zone == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  if (!r.done()) return tl::unexpected(std::string("trailing input"));
  // The month is checked first, so days_in_month only sees 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > ts::days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return tl::unexpected(out_of_range);
  }
  const std::int64_t days = ts::days_from_civil(year, month, day);
  // 16:05:37+01:00 loses 3600 seconds and becomes 15:05:37Z.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  ts::UtcInstant instant{seconds, static_cast<std::uint32_t>(fraction_micros * 1000)};
  // Checked after the offset, which can push a valid date past either end of the range.
  if (auto in_range = ts::check_range(instant); !in_range) {
    return tl::unexpected(in_range.error().message());
  }
  // The fraction is never negative, so the sign of the seconds decides alone:
  // 1969-12-31T23:59:59.999999Z has seconds -1.
  if (seconds < 0) return tl::unexpected(std::string(before_epoch));
  return Timestamp{ts::UtcMicros{seconds * micros_per_second + fraction_micros}};
}

#undef TRY

}  // namespace

tl::expected<Timestamp, std::string> Timestamp::from_query(std::string_view text) {
  return parse(text);
}

std::string Timestamp::to_rfc3339() const {
  const std::int64_t seconds = ts::floor_div(at.micros, micros_per_second);
  // 1'500'000 micros split into 1 second and 500'000 micros, handed on as 500'000'000 nanoseconds.
  const auto micros = static_cast<std::uint32_t>(at.micros - seconds * micros_per_second);
  return ts::UtcInstant{seconds, micros * 1000}.debug();
}

void to_json(nlohmann::ordered_json& j, const Timestamp& t) {
  j = t.to_rfc3339();
}

}  // namespace trelvon::http_api_types::timestamp
