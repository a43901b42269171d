// Instants for the tests: civil UTC times as UtcMicros, and their ISO form for messages.
#pragma once

#include <trelvon/scheduler_core/cron_expression.hpp>
#include <trelvon/timestamp/timestamp.hpp>

#include <cstdint>
#include <string>

namespace trelvon::scheduler_core::testing {

inline UtcMicros at(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0,
                    unsigned minute = 0, unsigned second = 0, std::int64_t micros = 0) {
  const auto t = timestamp::UtcInstant::from_civil(year, month, day, hour, minute, second, 0);
  return UtcMicros{t.unix_seconds * 1'000'000 + micros};
}

inline std::string iso(UtcMicros t) {
  std::int64_t seconds = t.micros / 1'000'000;
  std::int64_t rest = t.micros % 1'000'000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1'000'000;
  }
  return timestamp::UtcInstant{seconds, static_cast<std::uint32_t>(rest * 1000)}.debug();
}

}  // namespace trelvon::scheduler_core::testing
