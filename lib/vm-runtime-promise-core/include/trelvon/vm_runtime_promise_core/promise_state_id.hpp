// PromiseStateId: the index of a promise state within one VM instance.
//
//   PromiseStateId id{3};
//   id.debug();   // "PromiseStateId(3)"
//
// A new promise's id is the number of promise states before it. Stored as the bare unsigned
// number. Plain value; any thread.
#pragma once

#include <trelvon/msgpack/codec.hpp>

#include <compare>
#include <cstdint>
#include <string>

namespace trelvon::vm_runtime_promise_core {

struct PromiseStateId {
  std::uint64_t value = 0;
  [[nodiscard]] std::size_t position() const { return value; }
  [[nodiscard]] std::string debug() const {
    return "PromiseStateId(" + std::to_string(value) + ")";
  }
  friend auto operator<=>(const PromiseStateId&, const PromiseStateId&) = default;
};

// A list longer than a promise state id can address (none fits in memory with 64-bit ids).
struct PromiseStateIdTooBigError {
  [[nodiscard]] std::string message() const { return "promise state id"; }
  [[nodiscard]] std::string debug() const { return "PromiseStateIdTooBigError"; }
};

}  // namespace trelvon::vm_runtime_promise_core

namespace trelvon::msgpack {
template <>
struct Codec<vm_runtime_promise_core::PromiseStateId>
    : U64NewtypeCodec<vm_runtime_promise_core::PromiseStateId> {
  static constexpr std::string_view expecting = "tuple struct PromiseStateId";
};
}  // namespace trelvon::msgpack
