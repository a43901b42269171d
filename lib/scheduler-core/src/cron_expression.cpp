/*
 * Wraps the cron evaluator for callers that hold an expression as text and instants in
 * microseconds. Parsing validates the text but keeps it as written, so each search for the next
 * occurrence parses it again and then asks the evaluator in whole seconds. Five-field text gets a
 * seconds field of 0 on the way, while errors quote the text without it. The msgpack codec reads a
 * string and puts it through the same validation.
 */
#include <trelvon/scheduler_core/cron_expression.hpp>
#include <trelvon/scheduler_core/definition.hpp>

#include <trelvon/debug_form/debug_form.hpp>

#include "cron_schedule.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace trelvon::scheduler_core {

namespace {
constexpr std::int64_t micros_per_second = 1'000'000;
}  // namespace

std::string ParseCronExpressionError::message() const {
  if (const auto* y = std::get_if<YearField>(&error)) {
    return fmt::format("year field in cron expression {} is not supported",
                       debug_form::quoted(y->expression));
  }
  const auto& i = std::get<Invalid>(error);
  return fmt::format("invalid cron expression {}: {}", debug_form::quoted(i.expression), i.reason);
}

std::string ParseCronExpressionError::debug() const {
  if (const auto* y = std::get_if<YearField>(&error)) {
    return fmt::format("YearField({})", debug_form::quoted(y->expression));
  }
  const auto& i = std::get<Invalid>(error);
  return fmt::format("Invalid({}, {})", debug_form::quoted(i.expression),
                     debug_form::quoted(i.reason));
}

std::string CronHorizonError::message() const {
  return fmt::format("no occurrence of {} within the cron evaluation horizon (through year 2100)",
                     debug_form::quoted(expression));
}

std::string CronHorizonError::debug() const {
  return fmt::format("CronHorizonError {{ expression: {} }}", debug_form::quoted(expression));
}

std::size_t field_count(std::string_view text) {
  return detail::split_fields(text).size();
}

// Text with any other number of fields passes unchanged, so a wrong count is left for the
// evaluator to report.
std::string normalize(std::string_view text) {
  if (field_count(text) == 5) return fmt::format("0 {}", text);
  return std::string{text};
}

tl::expected<CronExpression, ParseCronExpressionError> CronExpression::parse(std::string text) {
  // Checked before the evaluator sees the text, so seven or more fields give the year error even
  // when a field is malformed too.
  if (field_count(text) >= 7) {
    return tl::unexpected(
        ParseCronExpressionError{ParseCronExpressionError::YearField{std::move(text)}});
  }
  auto parsed = detail::CronSchedule::parse(normalize(text));
  if (!parsed) {
    return tl::unexpected(ParseCronExpressionError{
        ParseCronExpressionError::Invalid{std::move(text), std::move(parsed.error())}});
  }
  return CronExpression{std::move(text)};
}

tl::expected<std::optional<UtcMicros>, CronHorizonError> CronExpression::next_occurrence_after(
    UtcMicros after) const {
  auto parsed = detail::CronSchedule::parse(normalize(text_));
  if (!parsed) {
    // Only parse() makes an expression, so its text always parses again.
    std::fputs("cron expression that passed validation no longer parses\n", stderr);
    std::abort();
  }
  if (auto next = parsed->next_after(after.micros)) {
    // Cannot overflow: the evaluator stays below 4133980800 seconds, about 4.1e15 microseconds.
    return UtcMicros{*next * micros_per_second};
  }
  // No result means either that the horizon came first or that nothing ever matches. A second
  // search from 1970 tells them apart: 29 February asked for after March 2096 is found in 1972, so
  // it is a horizon error, while 31 February is found nowhere and gives an empty optional.
  if (parsed->next_after(0)) return tl::unexpected(CronHorizonError{text_});
  return std::optional<UtcMicros>{};
}

}  // namespace trelvon::scheduler_core

namespace trelvon::msgpack {

Result<scheduler_core::CronExpression> Codec<scheduler_core::CronExpression>::read(Reader& r) {
  auto text = read_string(r);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto parsed = scheduler_core::CronExpression::parse(std::move(*text));
  if (!parsed) return tl::unexpected(DecodeError::custom(parsed.error().message()));
  return std::move(*parsed);
}

}  // namespace trelvon::msgpack
