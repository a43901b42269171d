// MsgPackCodec: the one codec through which every stored blob of the engine is written and read
// (executables, snapshots, schedule definitions, action call request payloads, action outcome
// results, workflow outcomes).
//
//   const MsgPackCodec codec;
//   msgpack::Bytes blob;
//   if (auto ok = codec.encode(blob, value); !ok) { /* EncodeError: store nothing */ }
//   auto back = codec.decode<vm_value::ReadyValue>(blob);        // or the one DecodeError
//   auto rt = codec.decode_runtime(snapshot, executable);        // snapshot.hpp
//
// Reading: the blob is one contiguous read-only range consumed from the front; exactly one value
// is read and the bytes after it are ignored; records are accepted as positional arrays or as
// maps keyed by field name or position, variants by name or position; a nesting budget of 1024
// levels bounds both the input's arrays and maps and the reader's recursion; every length read
// from the blob is checked against the bytes left before anything is allocated. Decoded values
// own their data; nothing refers into the blob after the call.
//
// Writing: positional records, variants by name, shortest integer forms, 8-byte floats, appended
// to the caller's buffer (empty when the call starts, by convention). A value the readers could
// not take back (nesting past the reading budget, a length beyond the format's 32-bit limits) is
// refused with an `EncodeError` and the buffer is left as it was, so that no unreadable blob can
// ever replace a readable one.
//
// The codec is stateless: copies are interchangeable, and any number of threads may use one at
// once; every call works only on its own reader or writer and the caller's buffers.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_codec_core/provider.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace trelvon::vm_codec_msgpack {

using msgpack::Bytes;
using msgpack::DecodeError;
using msgpack::EncodeError;

class MsgPackCodec {
 public:
  // The readers' nesting budget; the writer refuses what would pass it.
  static constexpr std::uint32_t depth_budget = 1024;

  // Runs `step(reader)` over `blob` and returns what it returned.
  template <typename Step>
  [[nodiscard]] auto with_deserializer(std::span<const std::uint8_t> blob, Step&& step) const
      -> std::invoke_result_t<Step, msgpack::Reader&> {
    msgpack::Reader reader{blob, depth_budget};
    return std::forward<Step>(step)(reader);
  }

  // Runs `step(writer)` appending to `out`; on a refusal `out` is cut back to its size before
  // the call and the refusal is returned.
  template <typename Step>
  [[nodiscard]] tl::expected<void, EncodeError> with_serializer(Bytes& out, Step&& step) const {
    const std::size_t start = out.size();
    msgpack::Writer writer{out, depth_budget};
    std::forward<Step>(step)(writer);
    if (writer.error()) {
      out.resize(start);
      return tl::unexpected(*writer.error());
    }
    return {};
  }

  // The stored form of any type with a `msgpack::Codec`.
  template <typename T>
  [[nodiscard]] tl::expected<void, EncodeError> encode(Bytes& out, const T& value) const {
    return with_serializer(out, [&](msgpack::Writer& w) { msgpack::Codec<T>::write(w, value); });
  }
  template <typename T>
  [[nodiscard]] msgpack::Result<T> decode(std::span<const std::uint8_t> blob) const {
    return with_deserializer(blob, [](msgpack::Reader& r) { return msgpack::Codec<T>::read(r); });
  }
};

static_assert(vm_codec_core::DeserializerProvider<MsgPackCodec>);
static_assert(vm_codec_core::SerializerProvider<MsgPackCodec>);

}  // namespace trelvon::vm_codec_msgpack
