/*
 * Turns the final effect of an instance into an encoded outcome, submits it to the batcher and
 * blocks for the reply. Encoding comes first, so a codec failure returns before anything is
 * submitted. The reply then decides whether the run ends normally, with an error value or with an
 * exception.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/workflow_completion/effect_handler.hpp>

#include <new>

namespace trelvon::workflow_completion {

namespace {
const log::Logger logger{"trelvon_workflow_completion"};
}

std::string HandleEffectError::debug() const {
  if (const auto* c = std::get_if<Codec>(&kind)) return "Codec(" + c->error.debug() + ")";
  return "Record(" + workflow_completion::debug(std::get<Record>(kind).error) + ")";
}

tl::expected<void, HandleEffectError> EffectHandler::handle_effect(
    const vm_interpreter_coreset::Effect& effect) const {
  Outcome outcome;
  if (const auto* done = std::get_if<vm_interpreter_coreset::Complete>(&effect)) {
    logger.debug("workflow completed successfully");
    outcome.kind = Outcome::Kind::value;
    if (auto enc = codec_.encode(outcome.bytes, done->value); !enc) {
      return tl::unexpected(HandleEffectError{HandleEffectError::Codec{enc.error()}});
    }
  } else {
    // std::get throws std::bad_variant_access if the effect holds neither of the two handled
    // alternatives.
    const auto& raised = std::get<vm_interpreter_coreset::UnhandledException>(effect).exception;
    logger.debug("workflow terminated with unhandled exception",
                 {{"exception_type", raised.type_id}});
    outcome.kind = Outcome::Kind::exception;
    if (auto enc = codec_.encode(outcome.bytes, raised); !enc) {
      return tl::unexpected(HandleEffectError{HandleEffectError::Codec{enc.error()}});
    }
  }
  // The reply has two layers: the outer one is empty when the batcher is closed, the inner one
  // says how recording went.
  auto reply = outcomes_.submit(OutcomeItem{vm_id_, std::move(outcome)});
  if (!reply)
    return tl::unexpected(HandleEffectError{HandleEffectError::Record{RecordError::Closed}});
  if (*reply) return {};
  // Must be tested before the general return at the end, which would otherwise turn a conflict
  // into a Record failure.
  if (reply->error() == RecordError::Conflict) {
    logger.error(
        "a different outcome is already recorded for the instance; the stored outcome stands",
        {{"vm_id", vm_id_.debug()}});
    return {};
  }
  // The outcome could not be recorded for want of memory, alone in its statement: the run's
  // own failure, as if its encoding had run out.
  if (reply->error() == RecordError::OutOfMemory) throw std::bad_alloc();
  // Failed and Fenced, among others, end up here and reach the driver as a Record error.
  return tl::unexpected(HandleEffectError{HandleEffectError::Record{reply->error()}});
}

}  // namespace trelvon::workflow_completion
