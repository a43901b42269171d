// CronExpression: a validated cron expression, kept exactly as the user wrote it.
//
//   auto e = CronExpression::parse("*/5 * * * *");      // five fields: seconds 0 prepended
//   e->text();                                          // "*/5 * * * *"
//   normalize(e->text());                               // "0 */5 * * * *"
//   auto next = e->next_occurrence_after(UtcMicros{0}); // 1970-01-01T00:05:00Z
//
// Syntax (after normalisation): six fields separated by runs of white space, in order seconds
// 0-59, minutes 0-59, hours 0-23, day of month 1-31, month 1-12 or JAN-DEC, day of week 0-7 or
// SUN-SAT (0 and 7 are Sunday; names in any letter case). A field is a comma-separated list of
// `*`, a value, a range `a-b` (a <= b), each optionally followed by `/step` (step >= 1; `a/step`
// runs from a to the field's maximum). When both day fields are restricted (neither begins
// with `*`) a day matches if either matches, otherwise both must. Evaluation is in UTC, to the
// second, and produces no instant after the end of the year 2100 (the evaluation horizon).
//
// Plain value; parsing and evaluation are pure and may run on any thread. No parsed form is
// kept: each evaluation parses the text again.
#pragma once

#include <trelvon/timestamp/timestamp.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace trelvon::scheduler_core {

using timestamp::UtcMicros;

struct ParseCronExpressionError {
  // Seven or more fields: "year field in cron expression {:?} is not supported".
  struct YearField {
    std::string expression;
  };
  // The evaluator refused the normalised text: "invalid cron expression {:?}: {reason}".
  struct Invalid {
    std::string expression;
    std::string reason;
  };
  std::variant<YearField, Invalid> error;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
};

// The expression matches, but not again before the horizon:
// "no occurrence of {:?} within the cron evaluation horizon (through year 2100)".
struct CronHorizonError {
  std::string expression;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
};

// The number of fields of a text: its non-empty pieces between runs of Unicode white space.
[[nodiscard]] std::size_t field_count(std::string_view text);

// The text handed to the evaluator: "0 " followed by `text` when it has exactly five fields (a
// classic expression fires at second 0), otherwise `text` unchanged.
[[nodiscard]] std::string normalize(std::string_view text);

class CronExpression {
 public:
  // Validates `text` (seven or more fields are refused, then the normalised text must parse)
  // and keeps it as written.
  [[nodiscard]] static tl::expected<CronExpression, ParseCronExpressionError> parse(
      std::string text);

  [[nodiscard]] const std::string& text() const { return text_; }

  // The first matching instant strictly after `after` (whole seconds); none when the expression
  // matches no instant at all; the horizon error when it matches, but not after `after` within
  // the horizon.
  [[nodiscard]] tl::expected<std::optional<UtcMicros>, CronHorizonError> next_occurrence_after(
      UtcMicros after) const;

  friend bool operator==(const CronExpression&, const CronExpression&) = default;

 private:
  explicit CronExpression(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace trelvon::scheduler_core
