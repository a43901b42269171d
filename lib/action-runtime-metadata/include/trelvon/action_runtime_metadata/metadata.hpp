// Correlation metadata of action calls: which effect of which promise a call belongs to, and, in
// the node, which instance.
//
//   ActionCallCorrelation c{5, 3};
//   WithVmId<InstanceId, ActionCallCorrelation> m{instance_id, c};
//   std::vector<std::uint8_t> bytes;
//   m.encode(bytes);                     // 32 bytes: 16 UUID bytes, effect and promise big-endian
//   ByteCursor cursor{bytes};
//   auto back = WithVmId<InstanceId, ActionCallCorrelation>::decode(cursor);
//
// Workers and clients echo these bytes unchanged with their results (32 bytes from the node, 16
// from the bridge's in-memory runs). Plain values; any thread.
#pragma once

#include <trelvon/action_runtime_metadata_codec/codec.hpp>

#include <tl/expected.hpp>

#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::action_runtime_metadata {

using action_runtime_metadata_codec::ByteCursor;

struct ActionCallCorrelationDecodeError {
  [[nodiscard]] std::string message() const {
    return "not enough bytes to decode ActionCallCorrelation";
  }
  [[nodiscard]] std::string debug() const { return "ActionCallCorrelationDecodeError"; }
  friend bool operator==(const ActionCallCorrelationDecodeError&,
                         const ActionCallCorrelationDecodeError&) = default;
};

struct ActionCallCorrelation {
  std::uint64_t effect_number = 0;     // the EffectNumber of the action-call effect
  std::uint64_t promise_state_id = 0;  // the promise the call settles

  // 16 bytes: effect_number, then promise_state_id, each unsigned 64-bit big-endian.
  void encode(std::vector<std::uint8_t>& out) const {
    action_runtime_metadata_codec::put_u64_be(out, effect_number);
    action_runtime_metadata_codec::put_u64_be(out, promise_state_id);
  }
  // Fewer than 16 bytes: the error, the cursor untouched. No value is refused.
  [[nodiscard]] static tl::expected<ActionCallCorrelation, ActionCallCorrelationDecodeError> decode(
      ByteCursor& cursor) {
    if (cursor.remaining() < 16) return tl::unexpected(ActionCallCorrelationDecodeError{});
    ActionCallCorrelation c;
    c.effect_number = cursor.take_u64_be();
    c.promise_state_id = cursor.take_u64_be();
    return c;
  }
  friend auto operator<=>(const ActionCallCorrelation&, const ActionCallCorrelation&) = default;
};

namespace detail {
template <typename E>
std::string error_text(const E& e) {
  if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else {
    return std::string(message(e));  // found by argument-dependent lookup
  }
}
template <typename E>
std::string error_debug(const E& e) {
  if constexpr (requires { e.debug(); }) {
    return std::string(e.debug());
  } else {
    return std::string(debug(e));
  }
}
}  // namespace detail

// Why node metadata did not decode: the instance id (with its own error) or the correlation.
template <typename VmIdError>
struct WithVmIdDecodeError {
  std::variant<VmIdError, ActionCallCorrelationDecodeError> kind;

  // "vm id: {}" or "correlation: {}" with the inner error's text.
  [[nodiscard]] std::string message() const {
    if (const auto* e = std::get_if<0>(&kind)) return "vm id: " + detail::error_text(*e);
    return "correlation: " + std::get_if<1>(&kind)->message();
  }
  // The inner error, the next link of the chain.
  [[nodiscard]] std::vector<std::string> causes() const {
    if (const auto* e = std::get_if<0>(&kind)) return {detail::error_text(*e)};
    return {std::get_if<1>(&kind)->message()};
  }
  // VmId(TooShort) or Correlation(ActionCallCorrelationDecodeError).
  [[nodiscard]] std::string debug() const {
    if (const auto* e = std::get_if<0>(&kind)) return "VmId(" + detail::error_debug(*e) + ")";
    return "Correlation(" + std::get_if<1>(&kind)->debug() + ")";
  }
  friend bool operator==(const WithVmIdDecodeError&, const WithVmIdDecodeError&) = default;
};

// Inner metadata with the instance it belongs to.
template <typename VmId, typename Inner>
struct WithVmId {
  VmId vm_id;
  Inner metadata;

  // The vm_id's bytes, then the inner metadata's.
  void encode(std::vector<std::uint8_t>& out) const {
    vm_id.encode(out);
    metadata.encode(out);
  }

  using VmIdError = typename decltype(VmId::decode(std::declval<ByteCursor&>()))::error_type;

  // The instance id (its error as VmId), then the correlation (Correlation); later bytes are
  // left in the cursor.
  [[nodiscard]] static tl::expected<WithVmId, WithVmIdDecodeError<VmIdError>> decode(
      ByteCursor& cursor) requires std::same_as<Inner, ActionCallCorrelation> {
    using Error = WithVmIdDecodeError<VmIdError>;
    using Kind = std::variant<VmIdError, ActionCallCorrelationDecodeError>;
    auto id = VmId::decode(cursor);
    if (!id) return tl::unexpected(Error{Kind(std::in_place_index<0>, id.error())});
    auto correlation = ActionCallCorrelation::decode(cursor);
    if (!correlation) {
      return tl::unexpected(Error{Kind(std::in_place_index<1>, correlation.error())});
    }
    return WithVmId{std::move(*id), *correlation};
  }

  friend bool operator==(const WithVmId&, const WithVmId&) = default;
};

}  // namespace trelvon::action_runtime_metadata
