// The workflow completion handler: the core effects of one instance (its entry function returned
// a value or raised an unhandled exception) become its recorded outcome.
//
//   EffectHandler completion{vm_id, outcome_batcher_handle};
//   auto done = completion.handle_effect(core_effect);   // after the outcome is stored
//
// The value (or the exception) is encoded with MsgPackCodec (failure: Codec) and submitted with
// the instance id to the outcome batcher; the call waits for the batch. An outcome no client
// could read never reaches it: the VM driver has put the "ResourceLimitError" that says so in
// its place before its event (vm_driver/driver.hpp), so what is stored is what is shown.
// Success: the outcome is stored, or an identical one was. `Failed` and `Closed` (also a closed
// batcher) fail with Record. A different outcome already stored for the instance (first write
// wins) is not a failure of this run: it is logged at ERROR ("a different outcome is already
// recorded for the instance; the stored outcome stands", field `vm_id`) and the effect succeeds,
// so the driver ends as finished instead of the instance being claimed and failed again for
// ever.
//
// `OutOfMemory` (memory ran out while the outcome's own statement was built, sent or answered)
// throws std::bad_alloc on the driver's thread: memory exhausted while the run's effects are
// handled ends that run with it (vm_driver/driver.hpp), as it does while the outcome is encoded.
//
// Logs DEBUG "workflow completed successfully" or "workflow terminated with unhandled
// exception" (field `exception_type`), target `trelvon_workflow_completion`. One instance; called
// on its driver's thread.
#pragma once

#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_interpreter_coreset/interpreter.hpp>
#include <trelvon/workflow_completion/outcome_batcher.hpp>

#include <tl/expected.hpp>

#include <string>
#include <variant>

namespace trelvon::workflow_completion {

// Travels inside other errors: "Codec(...)", "Record(Closed)".
struct HandleEffectError {
  struct Codec {
    vm_codec_msgpack::EncodeError error;
  };
  struct Record {
    RecordError error;
  };
  std::variant<Codec, Record> kind;
  std::string debug() const;
};

class EffectHandler {
 public:
  EffectHandler(InstanceId vm_id, OutcomeBatcherHandle outcomes)
      : vm_id_(vm_id), outcomes_(std::move(outcomes)) {}

  [[nodiscard]] tl::expected<void, HandleEffectError> handle_effect(
      const vm_interpreter_coreset::Effect& effect) const;

 private:
  InstanceId vm_id_;
  OutcomeBatcherHandle outcomes_;
  vm_codec_msgpack::MsgPackCodec codec_;
};

}  // namespace trelvon::workflow_completion
