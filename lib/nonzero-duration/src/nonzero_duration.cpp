/*
 * Builds, converts and prints durations that cannot be zero. The factories pass their input to
 * make, which moves surplus nanoseconds into seconds and refuses zero, so a stored nanosecond part
 * stays below one second. to_std and debug rely on that split.
 */
#include <trelvon/nonzero_duration/nonzero_duration.hpp>

#include <limits>

namespace trelvon::nonzero_duration {

tl::expected<NonZeroDuration, ZeroDurationError> NonZeroDuration::make(std::uint64_t secs,
                                                                       std::uint64_t nanos) {
  const std::uint64_t carry = nanos / 1'000'000'000;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Tests before adding, so the sum cannot wrap. 2500000000 nanoseconds carry 2 seconds and leave
  // 500000000.
  secs = secs > max - carry ? max : secs + carry;
  const auto rest = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  if (secs == 0 && rest == 0) return tl::unexpected(ZeroDurationError{});
  return NonZeroDuration(secs, rest);
}

tl::expected<NonZeroDuration, ZeroDurationError> NonZeroDuration::from_millis(std::uint64_t ms) {
  // 1500 ms gives 1 s and 500000000 ns.
  return make(ms / 1000, (ms % 1000) * 1'000'000);
}

tl::expected<NonZeroDuration, ZeroDurationError> NonZeroDuration::from_std(
    std::chrono::nanoseconds d) {
  if (d.count() <= 0) return tl::unexpected(ZeroDurationError{});
  const auto n = static_cast<std::uint64_t>(d.count());
  return make(n / 1'000'000'000, n % 1'000'000'000);
}

std::chrono::nanoseconds NonZeroDuration::to_std() const {
  constexpr std::uint64_t max =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing the limit avoids overflow in the product: 9223372036 s with 854775807 ns just fits,
  // one nanosecond more saturates.
  if (secs_ > (max - nanos_) / 1'000'000'000) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs_ * 1'000'000'000 + nanos_));
}

namespace {
// integer part, then the fraction `frac` of `divisor * 10` as decimal digits without trailing
// zeros.
std::string decimal(std::uint64_t integer, std::uint64_t frac, std::uint64_t divisor,
                    std::string_view unit) {
  std::string out = std::to_string(integer);
  if (frac > 0) {
    out += '.';
    while (frac > 0 && divisor > 0) {
      // Place by place, leading zeros survive: 1 s and 50000000 ns yields 0, then 5, so 1.05s.
      out += static_cast<char>('0' + frac / divisor);
      frac %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}
}  // namespace

std::string duration_debug(std::uint64_t secs, std::uint32_t nanos) {
  if (secs > 0) return decimal(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  // The two escaped bytes are the micro sign in UTF-8.
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100, "\xc2\xb5s");
  return decimal(nanos, 0, 1, "ns");
}

std::string NonZeroDuration::debug() const {
  return "NonZeroDuration(" + duration_debug(secs_, nanos_) + ")";
}

}  // namespace trelvon::nonzero_duration
