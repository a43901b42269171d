// The settings of a lossy batcher and their validation.
//
//   auto valid = validate(Policy{.buffers = 3, .max_batch = 256, .max_delay = 1s, .flushers = 1});
//   if (!valid) fail(valid.error().message());  // "buffers (1) must be at least 2: ..."
//
// Only a `ValidPolicy` builds a batcher. Besides the ring's own rules (at least two buffers,
// at most buffers - 1 flushers), the buffer and flusher counts have upper limits: each flusher
// is a thread, and a ring of millions of buffers is a setting mistake, not a need.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace trelvon::lossy_batcher {

inline constexpr std::size_t buffers_limit = 1024;
inline constexpr std::size_t flushers_limit = 64;

struct Policy {
  std::size_t buffers = 0;
  std::size_t max_batch = 0;
  std::chrono::nanoseconds max_delay{0};
  std::size_t flushers = 0;
  friend bool operator==(const Policy&, const Policy&) = default;
};

class ValidPolicy {
 public:
  const Policy& policy() const { return policy_; }
  friend bool operator==(const ValidPolicy&, const ValidPolicy&) = default;

 private:
  friend class ValidPolicyAccess;
  explicit ValidPolicy(Policy p) : policy_(p) {}
  Policy policy_;
};

class ValidateError {
 public:
  enum class Kind {
    too_few_buffers,      // "buffers ({}) must be at least 2: one fills while the others stand by"
    too_many_flushers,    // "flushers ({}) must be at most {} (buffers - 1, with {} buffers)"
    buffers_over_limit,   // "buffers ({}) must be at most 1024"
    flushers_over_limit,  // "flushers ({}) must be at most 64"
  };

  Kind kind() const { return kind_; }
  std::size_t buffers() const { return buffers_; }
  std::size_t flushers() const { return flushers_; }
  std::size_t max_flushers() const { return buffers_ - 1; }

  std::string message() const;
  std::string debug() const;

  static ValidateError of(Kind kind, std::size_t buffers, std::size_t flushers) {
    return ValidateError(kind, buffers, flushers);
  }
  friend bool operator==(const ValidateError&, const ValidateError&) = default;

 private:
  ValidateError(Kind kind, std::size_t buffers, std::size_t flushers)
      : kind_(kind), buffers_(buffers), flushers_(flushers) {}
  Kind kind_;
  std::size_t buffers_;
  std::size_t flushers_;
};

// Checks, in this order: at least 2 buffers, at most `buffers_limit` buffers, at most
// buffers - 1 flushers, at most `flushers_limit` flushers.
[[nodiscard]] tl::expected<ValidPolicy, ValidateError> validate(Policy policy);

}  // namespace trelvon::lossy_batcher
