/*
 * Turns a raw `Policy` into a `ValidPolicy` or a `ValidateError` that carries the offending
 * counts. The checks run in a fixed order and the first failure wins; the error keeps only the
 * kind and the two counts, and its texts are formatted on request.
 */
#include <trelvon/lossy_batcher/policy.hpp>

#include <fmt/format.h>

namespace trelvon::lossy_batcher {

// Friend of `ValidPolicy`, whose constructor is private; defined in this source file so that
// `validate` can reach that constructor.
class ValidPolicyAccess {
 public:
  static ValidPolicy make(Policy p) { return ValidPolicy(p); }
};

std::string ValidateError::message() const {
  switch (kind_) {
    case Kind::too_few_buffers:
      return fmt::format("buffers ({}) must be at least 2: one fills while the others stand by",
                         buffers_);
    case Kind::too_many_flushers:
      return fmt::format("flushers ({}) must be at most {} (buffers - 1, with {} buffers)",
                         flushers_, max_flushers(), buffers_);
    case Kind::buffers_over_limit:
      return fmt::format("buffers ({}) must be at most {}", buffers_, buffers_limit);
    case Kind::flushers_over_limit:
      return fmt::format("flushers ({}) must be at most {}", flushers_, flushers_limit);
  }
  return "invalid lossy batcher policy";
}

std::string ValidateError::debug() const {
  switch (kind_) {
    case Kind::too_few_buffers:
      // Doubled braces are fmt's escape for a literal brace.
      return fmt::format("TooFewBuffers {{ buffers: {} }}", buffers_);
    case Kind::too_many_flushers:
      return fmt::format("TooManyFlushers {{ flushers: {}, buffers: {}, max_flushers: {} }}",
                         flushers_, buffers_, max_flushers());
    case Kind::buffers_over_limit:
      return fmt::format("BuffersOverLimit {{ buffers: {} }}", buffers_);
    case Kind::flushers_over_limit:
      return fmt::format("FlushersOverLimit {{ flushers: {} }}", flushers_);
  }
  return "ValidateError";
}

tl::expected<ValidPolicy, ValidateError> validate(Policy policy) {
  using K = ValidateError::Kind;
  // Must come first: with 0 buffers, the unsigned `buffers - 1` below would wrap round to a huge
  // limit.
  if (policy.buffers < 2) {
    return tl::unexpected(ValidateError::of(K::too_few_buffers, policy.buffers, policy.flushers));
  }
  if (policy.buffers > buffers_limit) {
    return tl::unexpected(
        ValidateError::of(K::buffers_over_limit, policy.buffers, policy.flushers));
  }
  if (policy.flushers > policy.buffers - 1) {
    return tl::unexpected(ValidateError::of(K::too_many_flushers, policy.buffers, policy.flushers));
  }
  // Matters only for large rings: 1000 buffers and 65 flushers pass the ring rule (65 <= 999) and
  // fail here, while 10 buffers and 65 flushers are already reported as `too_many_flushers`.
  if (policy.flushers > flushers_limit) {
    return tl::unexpected(
        ValidateError::of(K::flushers_over_limit, policy.buffers, policy.flushers));
  }
  return ValidPolicyAccess::make(policy);
}

}  // namespace trelvon::lossy_batcher
