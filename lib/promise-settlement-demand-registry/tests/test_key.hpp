/*
 * Plain value types for tests: Key orders by vm_id first and then promise_state_id, while Item's
 * equality covers the payload as well as the id.
 */
#pragma once

#include <trelvon/ids/ids.hpp>

#include <compare>
#include <cstdint>
#include <string>

namespace trelvon::promise_settlement_demand_registry::testing {

struct Key {
  ids::InstanceId vm_id;
  std::uint64_t promise_state_id = 0;
  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};

struct Item {
  std::uint64_t promise_state_id = 0;
  std::string payload;
  friend bool operator==(const Item&, const Item&) = default;
};

}  // namespace trelvon::promise_settlement_demand_registry::testing
