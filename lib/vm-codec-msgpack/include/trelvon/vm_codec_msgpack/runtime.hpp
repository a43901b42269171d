// A stored snapshot paired with its shared executable becomes the instance's `Runtime`.
//
//   auto rt = decode_runtime(codec, snapshot_blob, executables.get(executable_id));
//   if (!rt) { /* DecodeError; the executable reference is already released */ }
//
// The decoded state is not checked against the executable: function, state and register ids
// that do not exist in it are met only when the runtime runs. Stateless; any thread.
#pragma once

#include <trelvon/vm_codec_msgpack/snapshot.hpp>
#include <trelvon/vm_runtime/runtime.hpp>

#include <memory>
#include <span>

namespace trelvon::vm_codec_msgpack {

// Decodes the snapshot and pairs it with `executable`, whose reference the call takes over: on
// success the runtime holds it; on failure it is released before the error is returned.
[[nodiscard]] msgpack::Result<vm_runtime::Runtime> decode_runtime(
    const MsgPackCodec& codec, std::span<const std::uint8_t> blob,
    std::shared_ptr<const vm_runtime::Executable> executable);

}  // namespace trelvon::vm_codec_msgpack
