/*
 * Renders how a VM's drive ended and why storing its outcome failed, and writes a step error as
 * the instance's outcome. `record_step_error` first turns the text into msgpack bytes, then hands
 * the backend a single exception item together with this node's identity. Encoding failures,
 * backend failures and refused pins leave as different `OutcomeError` alternatives, so a caller
 * can tell a lost pin from a failed store.
 */
#include <trelvon/execution_driver/terminal_outcomes.hpp>
#include <trelvon/execution_driver/vm_runtimes.hpp>
#include <trelvon/msgpack/codec.hpp>
#include <trelvon/msgpack/writer.hpp>
#include <trelvon/vm_runtime_exception/exception.hpp>
#include <trelvon/vm_value/value.hpp>

#include <fmt/format.h>

namespace trelvon::execution_driver {

std::string VmEnd::debug() const {
  switch (kind) {
    case Kind::finished:
      return "Finished";
    case Kind::step_error:
      return fmt::format("StepError({:?})", detail);
    case Kind::cancelled:
      return "Cancelled";
    case Kind::failed:
      return "Failed(" + detail + ")";
    case Kind::already_reported:
      return "AlreadyReported";
    case Kind::dormant:
      return fmt::format("Dormant({})", wake_at.micros);
  }
  // Only a `kind` outside the enumerators gets past the switch; it reads as a failure.
  return "Failed(" + detail + ")";
}

std::string OutcomeError::message() const {
  if (const auto* e = std::get_if<Encode>(&v_)) return "encode outcome: " + e->text;
  if (std::holds_alternative<Fenced>(v_)) {
    return "store outcome: the instance's pin is no longer this node's";
  }
  return "store outcome: " + std::get<Store>(v_).error.message();
}

std::string OutcomeError::debug() const {
  if (const auto* e = std::get_if<Encode>(&v_)) return fmt::format("Encode({:?})", e->text);
  if (std::holds_alternative<Fenced>(v_)) return "Fenced";
  return "Store(" + std::get<Store>(v_).error.debug() + ")";
}

tl::expected<std::vector<std::uint8_t>, OutcomeError> encode_step_error(std::string_view text) {
  const vm_runtime_exception::Exception<vm_value::ReadyValue> exception{
      "RuntimeError", vm_value::ReadyValue::from_string(std::string(text))};
  std::vector<std::uint8_t> out;
  msgpack::Writer writer{out};
  msgpack::Codec<vm_runtime_exception::Exception<vm_value::ReadyValue>>::write(writer, exception);
  // Errors are picked up from the writer after the whole value is written, so `out` may be used
  // only past this check.
  if (writer.error())
    return tl::unexpected(OutcomeError{OutcomeError::Encode{writer.error()->message()}});
  return out;
}

tl::expected<void, OutcomeError> PostgresTerminalOutcomes::record_step_error(
    const ids::InstanceId& id, std::string_view text) {
  auto bytes = encode_step_error(text);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  const backend_postgres::OutcomeItem item{
      id, backend_postgres::Outcome{backend_postgres::Outcome::Kind::exception, std::move(*bytes)}};
  // A conflicting outcome means the workflow's first recorded outcome stands: still final.
  auto stored = backend_.record_outcomes(std::span(&item, 1), pinned_.node);
  if (!stored) return tl::unexpected(OutcomeError{OutcomeError::Store{std::move(stored.error())}});
  // One item was sent, so a non-empty list can only mean this instance: the optional callback is
  // told of it before the caller gets `Fenced`.
  if (!stored->refused.empty()) {
    if (pinned_.refused) pinned_.refused(id);
    return tl::unexpected(OutcomeError{OutcomeError::Fenced{}});
  }
  return {};
}

}  // namespace trelvon::execution_driver
