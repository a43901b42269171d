// to_dispatch::Converter: an action-call request to the ActionDispatch that carries it to a
// worker (or, in the bridge's in-memory runs, to the client).
//
//   to_dispatch::Converter converter;
//   auto dispatch = converter.try_convert(request);   // expected<ActionDispatch,
//   PendingPromiseError>
//   // dispatch->metadata(): request.metadata encoded (32 bytes for WithVmId<InstanceId, ...>)
//
// Encoding the metadata cannot fail; the conversion fails only when an argument still holds a
// pending promise, and then nothing is produced. Stateless; any thread.
//
// The header only names ActionDispatch; a caller includes <trelvon/proto/messages.pb.h> to use
// the result.
#pragma once

#include <trelvon/action_runtime_core/requester.hpp>
#include <trelvon/action_runtime_metadata_codec/codec.hpp>
#include <trelvon/proto/fwd.hpp>
#include <trelvon/vm_value/value.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>

#include <cstdint>
#include <vector>

namespace trelvon::action_runtime_convert::to_dispatch {

class Converter {
 public:
  // Returns tl::expected<messages::ActionDispatch, PendingPromiseError> (deduced, so that the
  // message class need only be complete where the conversion is used).
  template <action_runtime_metadata_codec::Encode Metadata>
  [[nodiscard]] auto try_convert(
      const action_runtime_core::ActionCallRequest<vm_value::ReadyValue, Metadata>& request) const {
    std::vector<std::uint8_t> metadata;
    metadata.reserve(32);  // the node's metadata; smaller ones fit too
    request.metadata.encode(metadata);
    return vm_value_python_convert_proto::ActionArgumentsConverter{}.try_convert(
        request.action_ref, request.arguments, metadata);
  }
};

}  // namespace trelvon::action_runtime_convert::to_dispatch
