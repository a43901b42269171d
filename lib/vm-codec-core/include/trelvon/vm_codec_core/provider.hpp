// The codec interfaces of stored blobs.
//
//   template <vm_codec_core::DeserializerProvider Codec>
//   class Poller { Codec codec_; ... codec_.with_deserializer(blob, read_step) ... };
//
// A read step reads exactly one value from a `msgpack::Reader` and returns it or the one
// `msgpack::DecodeError`; `with_deserializer` builds the reader over the blob with the shared
// settings (nesting budget 1024, bytes after the value ignored) and returns what the step
// returned. A write step writes exactly one value to a `msgpack::Writer`; `with_serializer`
// appends its encoding to the caller's buffer, or returns the writer's `msgpack::EncodeError`
// and leaves the buffer as it was. Providers are stateless and may be used from any thread.
#pragma once

#include <trelvon/msgpack/reader.hpp>
#include <trelvon/msgpack/writer.hpp>

#include <tl/expected.hpp>

#include <concepts>
#include <cstdint>
#include <span>

namespace trelvon::vm_codec_core {

namespace detail {
inline msgpack::Result<int> sample_read_step(msgpack::Reader&) {
  return 0;
}
inline void sample_write_step(msgpack::Writer&) {}
}  // namespace detail

template <typename C>
concept DeserializerProvider = requires(const C& codec, std::span<const std::uint8_t> blob) {
  { codec.with_deserializer(blob, detail::sample_read_step) } -> std::same_as<msgpack::Result<int>>;
};

template <typename C>
concept SerializerProvider = requires(const C& codec, msgpack::Bytes& out) {
  {
    codec.with_serializer(out, detail::sample_write_step)
    } -> std::same_as<tl::expected<void, msgpack::EncodeError>>;
};

}  // namespace trelvon::vm_codec_core
