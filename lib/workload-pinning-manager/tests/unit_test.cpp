// The pinning manager's pieces that need no database: handles, the active set and the texts of
// a failed run.
#include <trelvon/workload_pinning_manager/active_set.hpp>
#include <trelvon/workload_pinning_manager/error.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>
#include <trelvon/workload_pinning_manager/pinned_handle.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace trelvon::workload_pinning_manager {
namespace {

using namespace std::chrono_literals;

std::vector<UnpinRequest> drain(task_kit::Receiver<UnpinRequest>& rx) {
  std::vector<UnpinRequest> out;
  while (auto r = rx.try_recv()) out.push_back(*r);
  return out;
}

TEST(PinnedHandle, SendsExactlyOneRequest) {
  auto [tx, rx] = task_kit::unbounded_queue<UnpinRequest>();
  const InstanceId a = InstanceId::new_uuid_v4(), b = InstanceId::new_uuid_v4();
  { PinnedHandle dropped{a, 7, tx, {}}; }
  {
    PinnedHandle parked{b, 8, tx, {}};
    std::move(parked).unpin(UnpinMode::park);
  }
  {
    PinnedHandle moved{a, 9, tx, {}};
    PinnedHandle target = std::move(moved);
  }
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, a);
  EXPECT_EQ(got[0].mode, UnpinMode::release);
  EXPECT_EQ(got[0].pin, 7u);
  EXPECT_EQ(got[1].id, b);
  EXPECT_EQ(got[1].mode, UnpinMode::park);
  EXPECT_EQ(got[2].pin, 9u);
}

TEST(PinnedHandle, ClosedQueueDropsTheRequestSilently) {
  auto [tx, rx] = task_kit::unbounded_queue<UnpinRequest>();
  PinnedHandle handle{InstanceId::new_uuid_v4(), 1, tx, {}};
  rx = {};
  std::move(handle).unpin(UnpinMode::park);
}

TEST(ActiveSet, TracksRefreshesFencesAndUntracks) {
  ActiveSet set;
  const auto t0 = task_kit::SteadyClock::now();
  const InstanceId a = InstanceId::new_uuid_v4(), b = InstanceId::new_uuid_v4();
  const task_kit::CancellationToken fa, fb;
  set.track_newly_pinned({a, 1, UtcMicros{100}}, t0 + 10s, fa);
  set.track_newly_pinned({b, 2, UtcMicros{200}}, t0 + 20s, fb);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.earliest_lapse_deadline(), t0 + 10s);

  set.fence_lapsed_pinnings(t0 + 10s);
  EXPECT_TRUE(fa.is_cancelled());
  EXPECT_FALSE(fb.is_cancelled());
  EXPECT_EQ(set.pins_needing_refresh(), (std::vector<TrackedPin>{{b, 2, UtcMicros{200}}}));
  EXPECT_EQ(set.earliest_lapse_deadline(), t0 + 20s);
  EXPECT_EQ(set.size(), 2u);  // fenced pins stay counted until handed back

  set.extend(b, 2, UtcMicros{300}, t0 + 30s);
  EXPECT_EQ(set.earliest_lapse_deadline(), t0 + 30s);
  EXPECT_EQ(set.find(b)->expires_at, UtcMicros{300});
  // A refresh that committed for a fenced pin records the expiry (its release must name it)
  // and moves no deadline.
  set.extend(a, 1, UtcMicros{150}, t0 + 40s);
  EXPECT_EQ(set.find(a)->expires_at, UtcMicros{150});
  EXPECT_EQ(set.find(a)->lapse_deadline, t0 + 10s);
  set.fence_lost_pinning(b, 2);
  EXPECT_TRUE(fb.is_cancelled());
  EXPECT_FALSE(set.earliest_lapse_deadline().has_value());
  EXPECT_TRUE(set.pins_needing_refresh().empty());

  const auto gone = set.fence_and_stop_tracking(a, 1);
  EXPECT_EQ(gone.result, ActiveSet::Untracked::removed);
  EXPECT_EQ(gone.expires_at, UtcMicros{150});
  EXPECT_EQ(set.fence_and_stop_tracking(a, 1).result, ActiveSet::Untracked::not_tracked);
  auto rest = set.fence_all_and_into_pins();
  EXPECT_EQ(rest, (std::vector<TrackedPin>{{b, 2, UtcMicros{300}}}));
  EXPECT_TRUE(set.empty());
}

TEST(ActiveSet, AReclaimReplacesTheEntryAndNothingOfTheOldPinReachesTheNewOne) {
  ActiveSet set;
  const auto t0 = task_kit::SteadyClock::now();
  const InstanceId a = InstanceId::new_uuid_v4();
  const task_kit::CancellationToken old_fence, new_fence;
  set.track_newly_pinned({a, 1, UtcMicros{100}}, t0 + 10s, old_fence);
  set.track_newly_pinned({a, 5, UtcMicros{500}}, t0 + 20s, new_fence);
  EXPECT_TRUE(old_fence.is_cancelled());
  EXPECT_FALSE(new_fence.is_cancelled());
  EXPECT_EQ(set.size(), 1u);
  // A late refresh answer or unpin request of pin 1 leaves pin 5 as it is.
  set.extend(a, 1, UtcMicros{110}, t0 + 90s);
  set.fence_lost_pinning(a, 1);
  EXPECT_EQ(set.find(a)->expires_at, UtcMicros{500});
  EXPECT_EQ(set.find(a)->lapse_deadline, t0 + 20s);
  EXPECT_EQ(set.fence_and_stop_tracking(a, 1).result, ActiveSet::Untracked::stale);
  EXPECT_FALSE(new_fence.is_cancelled());
  EXPECT_EQ(set.fence_and_stop_tracking(a, 5).result, ActiveSet::Untracked::removed);
  EXPECT_TRUE(new_fence.is_cancelled());
}

TEST(LapseWindow, IsTtlMinusMarginOrZero) {
  struct Case {
    std::chrono::milliseconds ttl, margin, window;
  };
  const Case cases[] = {
      {15000ms, 1000ms, 14000ms},
      {1000ms, 1000ms, 0ms},
      {1000ms, 5000ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ttl.count() << " - " << c.margin.count());
    EXPECT_EQ(lapse_window(c.ttl, c.margin), c.window);
  }
}

TEST(RunOutcome, Texts) {
  const backend_postgres::Error db = backend_postgres::OutOfRange{"x"};
  struct Case {
    const char* name;
    RunOutcome outcome;
    std::string message;
  };
  const Case cases[] = {
      {"none", {}, "no loop failed"},
      {"poll",
       {PollLoopError{PollLoopError::Poll{db}}, {}, {}},
       "poll loop: poll: value out of range for the database column: x"},
      {"closed",
       {PollLoopError{PollLoopError::MaintenanceClosed{}}, {}, {}},
       "poll loop: maintenance loop closed"},
      {"not acknowledged",
       {PollLoopError{PollLoopError::MaintenanceNotAcknowledged{}}, {}, {}},
       "poll loop: maintenance loop did not acknowledge batch"},
      {"receiver",
       {PollLoopError{PollLoopError::PinnedHandleReceiverClosed{}}, {}, {}},
       "poll loop: pinned handle receiver closed"},
      {"refresh",
       {{}, MaintenanceError{MaintenanceError::Refresh{db}}, {}},
       "maintenance loop: refresh pinnings: value out of range for the database column: x"},
      {"forced and unpin",
       {{}, MaintenanceError{MaintenanceError::ForceShutdown{}}, db},
       "maintenance loop: maintenance loop force shutdown; unpin loop: value out of range for "
       "the database column: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.message(), c.message);
  }
  EXPECT_EQ(cases[6].outcome.debug(),
            "RunOutcome { poll_error: None, maintenance_error: Some(ForceShutdown), unpin_error: "
            "Some(OutOfRange(\"x\")) }");
}

}  // namespace
}  // namespace trelvon::workload_pinning_manager
