#include <trelvon/vm_codec_msgpack/runtime.hpp>

namespace trelvon::vm_codec_msgpack {

msgpack::Result<vm_runtime::Runtime> decode_runtime(
    const MsgPackCodec& codec, std::span<const std::uint8_t> blob,
    std::shared_ptr<const vm_runtime::Executable> executable) {
  // The reference is held here, not in the parameter, so that a failure releases it before the
  // error reaches the caller (a parameter may outlive the call until the caller's expression ends).
  std::shared_ptr<const vm_runtime::Executable> held = std::move(executable);
  auto state = decode_snapshot(codec, blob);
  if (!state) {
    held.reset();
    return tl::unexpected(std::move(state.error()));
  }
  return vm_runtime::Runtime{std::move(*state), std::move(held)};
}

}  // namespace trelvon::vm_codec_msgpack
