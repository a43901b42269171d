// Helpers of the request-side tests: request rows born locked, and their lock columns.
#pragma once

#include "test_support.hpp"

#include <trelvon/action_effect_reconciler/renewal.hpp>

#include <string>
#include <vector>

namespace trelvon::action_effect_reconciler::testing {

class RequestPgTest : public pinning_testing::PinningPgTest {
 protected:
  // Rows for (vm, promise) with effect number = promise and request bytes {promise}, locked by
  // `owner` for `ttl`.
  void add_requests(const InstanceId& vm, std::vector<std::uint64_t> promises,
                    const ids::NodeId& owner,
                    std::chrono::milliseconds ttl = std::chrono::seconds(15)) {
    std::vector<backend_postgres::ActionCallRequestItem> items;
    for (std::uint64_t p : promises) {
      items.push_back({{vm, p}, p, backend_postgres::Bytes{static_cast<std::uint8_t>(p)}});
    }
    auto r = backend().record_action_call_requests(
        items, owner, utc_plus(backend_postgres::UtcMicros::now(), ttl));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::string locked_by(const InstanceId& vm, std::uint64_t promise) {
    auto rows = column(
        fmt::format("SELECT locked_by FROM action_call_requests WHERE vm_id = '{}'::uuid AND "
                    "promise_state_id = {}",
                    vm.to_string(), promise));
    return rows.empty() ? "gone" : rows[0];
  }
  // Seconds until the row's lock expires, on the database clock.
  double expires_in(const InstanceId& vm, std::uint64_t promise) {
    return std::stod(scalar(
        fmt::format("SELECT extract(epoch FROM lock_expires_at - NOW()) FROM action_call_requests "
                    "WHERE vm_id = '{}'::uuid AND promise_state_id = {}",
                    vm.to_string(), promise)));
  }
  void lapse(const InstanceId& vm) {
    exec(
        fmt::format("UPDATE action_call_requests SET lock_expires_at = NOW() - interval '1 "
                    "second' WHERE vm_id = '{}'::uuid",
                    vm.to_string()));
  }
};

}  // namespace trelvon::action_effect_reconciler::testing
