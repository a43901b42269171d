// The snapshot blob: the stored form of a `RuntimeState`, the whole durable image of one VM
// instance (runtime.hpp pairs a decoded snapshot with its executable).
//
//   msgpack::Bytes blob;
//   if (auto ok = encode_snapshot(codec, blob, runtime.state()); !ok) { /* keep the old one */ }
//   auto state = decode_snapshot(codec, blob);          // RuntimeState, or the one DecodeError
//
// Written form (positional; every record an array of its fields in declaration order):
//   RuntimeState  [format: 3, shared: [ReadyValue...], ready: [Frame...], next_promise_id,
//                  promise_states: {id: PromiseState ...} in ascending id order, SelectStates,
//                  effect_counter]
//                 or, when no payload is held at several places of the state, the second format
//                 (which the builds before read): [format: 2, ready, next_promise_id,
//                  promise_states, SelectStates, effect_counter]
// `shared` lists each payload (a long String, a List, a Dict, an Exception) that several places of
// the state hold, once, in full, after every listed payload it holds; everywhere else, the table's
// later entries included, such a value is written as a reference to its position in the table:
// the extension item d6 01 followed by the position in four big-endian bytes, where the value's
// form would stand (msgpack/shared_parts.hpp). A state read back shares each listed payload among
// the places that held it, so that a snapshot holds what the state holds, each payload once, and
// a state read back holds no more than the one stored (vm_runtime_core::state_bytes). Snapshots
// of the second format, written by earlier builds with each value in full at every place, read
// as they always did (each place its own payload).
// The promise table holds the promises the run can still reach; an id below next_promise_id
// without an entry was given and dropped, and is never given again. The first format (read,
// never written) is the record [ready, promise_states: [PromiseState...] indexed by id,
// SelectStates, effect_counter], also as a map keyed by field name or position; its table is
// read as entries 0.. with the next id after the last.
//   Frame         [func, state, regs: [nil | PromiseValue ...], exception: nil | Exception,
//                  exception_handler_blocks: [[ExceptionHandler...]...], FrameKind]
//   FrameKind     "TopLevel" | {"FnCall": [ret]}
//   PromiseState  {"Waiting": [PromiseWaiter...]} | {"Settled": SettledPromiseState}
//   SettledPromiseState  {"Resolved": PromiseValue} | {"Rejected": Exception}
//   PromiseWaiter {"Await": Continuation<ResumeWithValue>} | {"Select": SelectStateClaim}
//   Continuation  [Frame, ResumeWithValue [dst] | ResumeSelectArm []]
//   SelectStates  [next_select_state_id, {id: Continuation ...} in ascending id order]
//   SelectStateClaim [select_state_id, SelectArm [dst, resume]]
// Ids are bare unsigned integers; single-field wrappers (Registers, PromiseStates,
// ExceptionHandlers) are their content. Values, exceptions and handlers have their own forms.
//
// Reading accepts, besides, every record as a map keyed by field name or position (unknown keys
// skipped; `exception` of a Frame may be left out; the state record of the second and third
// formats only as the array of six and of seven, which is how they are told from the first
// format's), variants by position,
// ResumeSelectArm as nil, continuations and promise entries in any key order (a repeated key
// replaces the earlier entry), and fails with the first error met. The reader checks form only: ids
// are not compared with the executable or with the promise and select tables; such faults surface
// when the runtime runs.
//
// Stateless; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <map>
#include <optional>

namespace trelvon::vm_codec_msgpack {

// The newest snapshot format this build reads and writes.
inline constexpr std::uint64_t newest_snapshot_format = 3;

// Appends the snapshot of `state` to `out`, or refuses it (nesting past the readers' budget, a
// length past 32 bits) and leaves `out` as it was.
[[nodiscard]] tl::expected<void, EncodeError> encode_snapshot(
    const MsgPackCodec& codec, Bytes& out, const vm_runtime_core::RuntimeState& state);

// A snapshot of a format past this build's (an array led by a version above 3, whatever its
// length) fails as `newer_format`: "snapshot format 4 written by a newer build".
[[nodiscard]] msgpack::Result<vm_runtime_core::RuntimeState> decode_snapshot(
    const MsgPackCodec& codec, std::span<const std::uint8_t> blob);

// The version leading a snapshot of the second format or later; nothing for the first format or
// a blob that is no array led by an unsigned integer.
[[nodiscard]] std::optional<std::uint64_t> snapshot_format_of(std::span<const std::uint8_t> blob);

}  // namespace trelvon::vm_codec_msgpack

namespace trelvon::msgpack {

#define TRELVON_SNAPSHOT_CODEC(Type)                             \
  template <>                                                    \
  struct Codec<Type> {                                           \
    static void write(Writer& w, const Type& v);                 \
    [[nodiscard]] static Result<Type> read(Reader& r);           \
    [[nodiscard]] static Result<Type> from_byte(std::uint8_t b); \
  }

TRELVON_SNAPSHOT_CODEC(vm_runtime_core::RuntimeState);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::Frame);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::FrameKind);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::FnCall);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::Registers);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::ExceptionHandlers);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::PromiseStates);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::PromiseState);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::SettledPromiseState);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::PromiseWaiter);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::Continuation<vm_runtime_core::ResumeWithValue>);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::Continuation<vm_runtime_core::ResumeSelectArm>);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::ResumeWithValue);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::ResumeSelectArm);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::SelectStates);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::SelectStateClaim);
TRELVON_SNAPSHOT_CODEC(vm_runtime_core::SelectArm);

#undef TRELVON_SNAPSHOT_CODEC

template <>
struct Codec<vm_runtime_core::SelectStateId> : U64NewtypeCodec<vm_runtime_core::SelectStateId> {
  static constexpr std::string_view expecting = "tuple struct SelectStateId";
};

}  // namespace trelvon::msgpack
