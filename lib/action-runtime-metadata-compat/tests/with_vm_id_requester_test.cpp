/*
 * Sends requests from two per-instance wrappers through one shared recorder and checks what
 * arrives and what comes back. Each wrapper builds a NodeRequest from its own id and the caller's
 * correlation, and the recorder's list keeps them in order of arrival. The order of calls matters:
 * the first two fill the recorder, so the third is the one refused.
 */
#include <trelvon/action_runtime_metadata_compat/with_vm_id_requester.hpp>
#include <trelvon/ids/ids.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace trelvon::action_runtime_metadata_compat {
namespace {

using ids::InstanceId;
using NodeRequest = ActionCallRequest<std::string, WithVmId<InstanceId, ActionCallCorrelation>>;

struct QueueFull {
  std::string message() const { return "dispatch queue is full"; }
};

// A shared inner requester that records what it is handed and refuses once it holds two.
struct RecordingRequester {
  std::vector<NodeRequest> seen;
  tl::expected<void, QueueFull> request_action_call(NodeRequest request) {
    if (seen.size() == 2) return tl::unexpected(QueueFull{});
    seen.push_back(std::move(request));
    return {};
  }
};
// The wrapper template puts no constraint on its inner handle, so this ties the recorder to the
// requester contract at compile time.
static_assert(action_runtime_core::ActionCallRequester<
              RecordingRequester, std::string, WithVmId<InstanceId, ActionCallCorrelation>>);

TEST(WithVmIdActionCallRequester, PrefixesTheInstanceAndForwardsResults) {
  auto shared = std::make_shared<RecordingRequester>();
  const auto a = InstanceId::new_uuid_v4();
  const auto b = InstanceId::new_uuid_v4();
  WithVmIdActionCallRequester<InstanceId, std::shared_ptr<RecordingRequester>> for_a{a, shared};
  WithVmIdActionCallRequester<InstanceId, std::shared_ptr<RecordingRequester>> for_b{b, shared};

  const action_core::ActionRef ref{"send", std::nullopt, {"to"}};
  ASSERT_TRUE(for_a.request_action_call(
      ActionCallRequest<std::string, ActionCallCorrelation>{ref, {"x"}, {5, 3}}));
  ASSERT_TRUE(for_b.request_action_call(
      ActionCallRequest<std::string, ActionCallCorrelation>{ref, {"y"}, {1, 0}}));
  // The recorder already holds one request from each wrapper, so this one is refused and not
  // stored, and the list still has two entries below.
  auto refused = for_a.request_action_call(
      ActionCallRequest<std::string, ActionCallCorrelation>{ref, {"z"}, {6, 4}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dispatch queue is full");

  ASSERT_EQ(shared->seen.size(), 2u);
  EXPECT_EQ(shared->seen[0], (NodeRequest{ref, {"x"}, {a, {5, 3}}}));
  EXPECT_EQ(shared->seen[1], (NodeRequest{ref, {"y"}, {b, {1, 0}}}));
}

}  // namespace
}  // namespace trelvon::action_runtime_metadata_compat
