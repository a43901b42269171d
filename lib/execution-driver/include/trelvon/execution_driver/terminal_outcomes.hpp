// Recording the outcome of a workflow whose executable failed deterministically, so that the
// instance can be parked and a waiting client gets an answer.
//
//   PostgresTerminalOutcomes outcomes{backend};
//   auto r = outcomes.record_step_error(id, "sleep duration must be positive");
//
// The outcome is an unhandled exception of type "RuntimeError" whose details are the error's
// text, stored in `vm_execution_results.error`. An outcome already recorded for the instance
// stays (first write wins) and counts as success. With `pinned.node`, the outcome is written
// only while the instance's pin is that node's; refused, nothing is written, the instance goes
// to `pinned.refused` and the call fails with `Fenced`. Threads: any; each call blocks for one
// statement.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres/error.hpp>
#include <trelvon/ids/ids.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelvon::execution_driver {

// Messages: "encode outcome: {}", "store outcome: {}", "store outcome: the instance's pin is no
// longer this node's".
class OutcomeError {
 public:
  struct Encode {
    std::string text;
  };
  struct Store {
    backend_postgres::Error error;
  };
  struct Fenced {};
  using Variant = std::variant<Encode, Store, Fenced>;

  template <typename T>
  requires std::is_constructible_v<Variant, T> OutcomeError(T v)  // NOLINT: implicit
      : v_(std::move(v)) {}

  [[nodiscard]] const Variant& variant() const { return v_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;

 private:
  Variant v_;
};

class TerminalOutcomes {
 public:
  virtual ~TerminalOutcomes() = default;
  [[nodiscard]] virtual tl::expected<void, OutcomeError> record_step_error(
      const ids::InstanceId& id, std::string_view text) = 0;
};

// The stored bytes of the exception outcome for a step error's text.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, OutcomeError> encode_step_error(
    std::string_view text);

class PostgresTerminalOutcomes final : public TerminalOutcomes {
 public:
  explicit PostgresTerminalOutcomes(backend_postgres::PostgresBackend backend,
                                    backend_postgres::PinnedWrites pinned = {})
      : backend_(std::move(backend)), pinned_(std::move(pinned)) {}
  [[nodiscard]] tl::expected<void, OutcomeError> record_step_error(const ids::InstanceId& id,
                                                                   std::string_view text) override;

 private:
  backend_postgres::PostgresBackend backend_;
  backend_postgres::PinnedWrites pinned_;
};

}  // namespace trelvon::execution_driver
