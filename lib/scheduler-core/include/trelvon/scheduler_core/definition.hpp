// ScheduleDefinition: when new instances of a workflow start, and its stored form (column
// `definition` of table `schedules`).
//
//   ScheduleDefinition d{Schedule{IntervalSeconds{60}}, 0, false};
//   msgpack::Bytes blob;
//   codec.encode(blob, d);                 // 93 81 af "IntervalSeconds" 3c 00 c2
//   codec.decode<ScheduleDefinition>(blob);
//
// Stored form: written as the positional array [schedule, jitter_seconds, allow_duplicate],
// the schedule as a one-entry map {"CronExpression": text} or {"IntervalSeconds": seconds}.
// Read also as a map keyed "schedule", "jitter_seconds", "allow_duplicate" (other keys
// skipped), with variant keys as text or binary data. A stored cron expression is validated
// on reading (`CronExpression::parse`); an invalid one fails the decode with the parse error's
// message, so a decoded definition never holds an unusable expression.
//
// Plain values; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/scheduler_core/cron_expression.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

namespace trelvon::scheduler_core {

// A fixed period in seconds.
struct IntervalSeconds {
  std::uint64_t value = 0;
  friend bool operator==(const IntervalSeconds&, const IntervalSeconds&) = default;
};

struct Schedule {
  std::variant<CronExpression, IntervalSeconds> value;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct ScheduleDefinition {
  Schedule schedule{IntervalSeconds{}};
  // Upper bound, inclusive, of a random delay added to each computed run; 0: none.
  std::uint64_t jitter_seconds = 0;
  // True: a run starts even while the previous run of this schedule still runs; false: such an
  // occurrence is skipped.
  bool allow_duplicate = false;
  friend bool operator==(const ScheduleDefinition&, const ScheduleDefinition&) = default;
};

}  // namespace trelvon::scheduler_core

namespace trelvon::msgpack {

template <>
struct Codec<scheduler_core::CronExpression> {
  static void write(Writer& w, const scheduler_core::CronExpression& v) { w.str(v.text()); }
  [[nodiscard]] static Result<scheduler_core::CronExpression> read(Reader& r);
  [[nodiscard]] static Result<scheduler_core::CronExpression> from_byte(std::uint8_t b) {
    return tl::unexpected(reject_byte(b, "a string"));
  }
};

template <>
struct Codec<scheduler_core::IntervalSeconds> : U64NewtypeCodec<scheduler_core::IntervalSeconds> {
  static constexpr std::string_view expecting = "u64";
};

template <>
struct Codec<scheduler_core::Schedule> : EnumCodec<scheduler_core::Schedule> {
  using T = scheduler_core::Schedule;
  static constexpr std::string_view expecting = "enum Schedule";
  static constexpr std::array<VariantDesc<T>, 2> variants{{
      newtype_variant<T, scheduler_core::CronExpression>("CronExpression"),
      newtype_variant<T, scheduler_core::IntervalSeconds>("IntervalSeconds"),
  }};
  static void write(Writer& w, const T& v) { write_variant(w, v.value, variants); }
};

template <>
struct Codec<scheduler_core::ScheduleDefinition> : RecordCodec<scheduler_core::ScheduleDefinition> {
  using T = scheduler_core::ScheduleDefinition;
  static constexpr RecordText text{"struct ScheduleDefinition",
                                   "struct ScheduleDefinition with 3 elements"};
  static constexpr std::array fields{field<&T::schedule>("schedule"),
                                     field<&T::jitter_seconds>("jitter_seconds"),
                                     field<&T::allow_duplicate>("allow_duplicate")};
};

}  // namespace trelvon::msgpack
