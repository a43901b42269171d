/*
 * Turns the store's error values into text and into yes/no answers for callers. An Error holds one
 * alternative of a variant, `v_`: message() and debug() visit it to build a readable sentence or a
 * compact constructor-like form, while the predicates and causes() look only for a database
 * failure and treat every other alternative as a plain no or an empty list. InvalidTtl formats
 * itself separately, outside that variant.
 */
#include <trelvon/backend_postgres/error.hpp>

#include <fmt/format.h>

namespace trelvon::backend_postgres {
namespace {

// Merges several lambdas into one callable, so that overload resolution picks the one for the
// alternative held. The visits below have no catch-all lambda, so a new alternative does not
// compile until both handle it.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base classes from the lambdas passed in, whose types cannot be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

std::string InvalidTtl::message() const {
  return fmt::format("{} must be between 1 and {} milliseconds, got {}", setting, max_millis,
                     millis);
}

std::string InvalidTtl::debug() const {
  // `{:?}` quotes and escapes the text: a setting named ttl with 0 milliseconds gives
  // InvalidTtl("ttl", 0).
  return fmt::format("InvalidTtl({:?}, {})", setting, millis);
}

bool Error::gave_up_waiting() const {
  // Null when another alternative is held, so the null test must come before the failure is read.
  const auto* failure = get<DatabaseFailure>();
  return failure != nullptr && failure->error.gave_up_waiting();
}

bool Error::outlived_statement_limit() const {
  const auto* failure = get<DatabaseFailure>();
  return failure != nullptr && failure->error.outlived_statement_limit();
}

// SQLSTATE 21000 is PostgreSQL's cardinality violation. An upsert such as `record_outcomes` raises
// it when one batch names the same key twice, since ON CONFLICT DO UPDATE cannot touch a row a
// second time. The kind is tested first, so only an error reported by the server counts.
bool Error::is_invalid_batch() const {
  const auto* db = std::get_if<DatabaseFailure>(&v_);
  return db != nullptr && db->error.kind() == postgres_pool::Error::Kind::server &&
         db->error.sqlstate() == "21000";
}

std::string Error::message() const {
  return std::visit(
      overloaded{
          [](const DatabaseFailure& e) { return "database error: " + e.error.message(); },
          [](const OutOfRange& e) {
            return "value out of range for the database column: " + e.detail;
          },
          [](const DivergentPayload& e) {
            return "diverging payloads for already-recorded action call requests: " +
                   debug_keys(e.keys);
          },
          [](const DivergentEffectNumber& e) {
            return "diverging effect numbers for already-recorded completions: " +
                   debug_keys(e.keys);
          },
          [](const DivergentSleepEffectNumber& e) {
            return "diverging effect numbers for already-recorded sleeps: " + debug_keys(e.keys);
          },
          [](const NotFound& e) {
            return fmt::format("{} {} not found", e.what, e.id.to_string());
          },
          [](const NilId& e) {
            return fmt::format("nil uuid read from {} where an id is expected", e.column);
          },
          [](const NegativeLimit& e) {
            return fmt::format("limit must not be negative, got {}", e.limit);
          },
          [](const SnapshotChunks& e) {
            return fmt::format("snapshot chunks of {}: {}", e.vm_id.to_string(), e.detail);
          },
      },
      v_);
}

std::vector<std::string> Error::causes() const {
  // The same text that message() puts after its "database error: " prefix, so printing both
  // repeats it.
  if (const auto* db = std::get_if<DatabaseFailure>(&v_)) return {db->error.message()};
  return {};
}

std::string Error::debug() const {
  return std::visit(
      overloaded{
          [](const DatabaseFailure& e) { return "Database(" + e.error.debug() + ")"; },
          [](const OutOfRange& e) { return fmt::format("OutOfRange({:?})", e.detail); },
          [](const DivergentPayload& e) { return "DivergentPayload(" + debug_keys(e.keys) + ")"; },
          [](const DivergentEffectNumber& e) {
            return "DivergentEffectNumber(" + debug_keys(e.keys) + ")";
          },
          [](const DivergentSleepEffectNumber& e) {
            return "DivergentEffectNumber(" + debug_keys(e.keys) + ")";
          },
          [](const NotFound& e) { return "NotFound(" + e.id.to_string() + ")"; },
          [](const NilId& e) { return fmt::format("NilId({:?})", e.column); },
          [](const NegativeLimit& e) { return fmt::format("NegativeLimit({})", e.limit); },
          [](const SnapshotChunks& e) {
            return fmt::format("SnapshotChunks({}, {:?})", e.vm_id.to_string(), e.detail);
          },
      },
      v_);
}

}  // namespace trelvon::backend_postgres
