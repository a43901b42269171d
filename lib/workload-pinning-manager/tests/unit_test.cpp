// The pinning manager's pieces that need no database: handles, the active set and the texts of
// a failed run.
#include <trelvon/workload_pinning_manager/active_set.hpp>
#include <trelvon/workload_pinning_manager/error.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>
#include <trelvon/workload_pinning_manager/pinned_handle.hpp>
#include <trelvon/workload_pinning_manager/room.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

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

namespace trelvon::workload_pinning_manager {
namespace {

using namespace std::chrono_literals;

// The room's steps, from full at 2,000: a refusal lowers it to what was held, the first rise
// comes half a second later by an eighth, a rise that meets a refusal doubles the pause, one
// that meets none brings it back to the first, and the room fills up again.
TEST(Room, LowersToWhatWasHeldAndRisesAtThePaceOfFailingStarts) {
  task_kit::ManualClock clock;
  Room room{2000, clock};
  EXPECT_EQ(room.limit(), 2000u);
  EXPECT_EQ(room.next_rise(), task_kit::Deadline::never());

  const auto t0 = clock.now();
  EXPECT_TRUE(room.refused(923));  // the first refusal since full: the one to name
  EXPECT_EQ(room.limit(), 923u);
  EXPECT_FALSE(room.refused(923));  // a batch on its way meets the same refusal
  EXPECT_EQ(room.next_rise(), task_kit::Deadline::at(t0 + 500ms));
  clock.advance(499ms);
  EXPECT_EQ(room.limit(), 923u);
  clock.advance(1ms);
  EXPECT_EQ(room.limit(), 1173u);

  // Each rise that meets a refusal: back to what was held, the pause doubled (1 s, 2 s, ...).
  std::chrono::milliseconds pause = 1000ms;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    clock.advance(10ms);
    EXPECT_FALSE(room.refused(930));
    EXPECT_EQ(room.limit(), 930u);
    EXPECT_EQ(room.next_rise(), task_kit::Deadline::at(clock.now() + pause));
    clock.advance(pause - 1ms);
    EXPECT_EQ(room.limit(), 930u);
    clock.advance(1ms);
    EXPECT_EQ(room.limit(), 1180u);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 30s);
  }
  EXPECT_EQ(pause, 30s);

  // A rise that met no refusal: the next comes after the first pause again, and eight steps
  // reach the instance limit. The room is full once a pause there met no refusal; later
  // refusals are named again.
  clock.advance(30s);
  EXPECT_EQ(room.limit(), 1430u);
  for (std::uint64_t want : {1680u, 1930u, 2000u}) {
    clock.advance(500ms);
    EXPECT_EQ(room.limit(), want);
  }
  EXPECT_TRUE(room.short_of_threads());
  EXPECT_EQ(room.next_rise(), task_kit::Deadline::at(clock.now() + 500ms));
  clock.advance(500ms);
  EXPECT_EQ(room.limit(), 2000u);
  EXPECT_FALSE(room.short_of_threads());
  EXPECT_EQ(room.next_rise(), task_kit::Deadline::never());
  EXPECT_EQ(room.lowerings(), 1u);
  EXPECT_TRUE(room.refused(10));
  EXPECT_EQ(room.limit(), 10u);
  EXPECT_EQ(room.lowerings(), 2u);
}

// Short by less than a step: the first rise reaches the instance limit, and a refusal there is
// one more refusal after a rise (not named, the pause doubled), for as long as they go on. The
// room is full again only after a whole pause at the limit with no refusal.
TEST(Room, ARefusalAtTheLimitKeepsThePaceGrowing) {
  task_kit::ManualClock clock;
  Room room{640, clock};
  EXPECT_TRUE(room.refused(596));
  std::chrono::milliseconds pause = 500ms;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    clock.advance(pause);
    EXPECT_EQ(room.limit(), 640u);
    EXPECT_TRUE(room.short_of_threads());
    clock.advance(10ms);
    EXPECT_FALSE(room.refused(600));
    EXPECT_EQ(room.limit(), 600u);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 30s);
    EXPECT_EQ(room.next_rise(), task_kit::Deadline::at(clock.now() + pause));
  }
  EXPECT_EQ(room.lowerings(), 1u);
  clock.advance(pause);
  EXPECT_EQ(room.limit(), 640u);
  clock.advance(30s);  // the pause after the rise to the limit
  EXPECT_EQ(room.limit(), 640u);
  EXPECT_FALSE(room.short_of_threads());
  EXPECT_EQ(room.next_rise(), task_kit::Deadline::never());
  EXPECT_TRUE(room.refused(600));
  EXPECT_EQ(room.lowerings(), 2u);
}

TEST(Room, EdgesOfTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t configured;
    std::uint64_t held;
    bool named;
    std::uint64_t lowered;
    std::uint64_t after_first_rise;
  };
  const Case cases[] = {
      {"nothing held: claims nothing until the rise", 2000, 0, true, 0, 250},
      {"at the limit already: nothing to lower", 2000, 2000, false, 2000, 2000},
      {"more held than the limit: nothing to lower", 10, 12, false, 10, 10},
      {"a limit of one rises by one", 1, 0, true, 0, 1},
      {"a limit of seven rises by one", 7, 3, true, 3, 4},
      {"the largest limit", std::numeric_limits<std::uint64_t>::max(), 5, true, 5,
       5 + std::numeric_limits<std::uint64_t>::max() / 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_kit::ManualClock clock;
    Room room{c.configured, clock};
    EXPECT_EQ(room.refused(c.held), c.named);
    EXPECT_EQ(room.limit(), c.lowered);
    clock.advance(Room::first_pause);
    EXPECT_EQ(room.limit(), c.after_first_rise);
  }
}

// Refusals and looks at random instants (fixed seeds): the limit stays within the instance
// limit, is what was held right after a refusal, does not move before its next rise, rises by
// one step at its rise, and the next rise is never more than 30 s away nor, while short, less
// than half a second after the last rise. Only a refusal while full is named, and the room is
// full again only after a rise with no refusal at the instance limit.
TEST(Room, GeneratedOrdersKeepTheLimitAndItsPace) {
  for (std::uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    task_kit::ManualClock clock;
    const std::uint64_t configured = 1 + random() % 3000;
    const std::uint64_t step = std::max<std::uint64_t>(1, configured / 8);
    Room room{configured, clock};
    std::uint64_t last = room.limit();
    bool is_short = false;
    bool refused_since_rise = false;
    for (int n = 0; n < 400; ++n) {
      clock.advance(std::chrono::milliseconds(random() % 3000));
      const task_kit::Deadline rise = room.next_rise();
      if (!is_short) {
        EXPECT_EQ(rise, task_kit::Deadline::never());
      } else {
        EXPECT_LE(rise.time(), clock.now() + 30s);
      }
      const bool due = is_short && clock.now() >= rise.time();
      if (random() % 3 == 0) {
        const std::uint64_t held = random() % (configured + 2);
        // A rise due first is taken first: full again, or one step up.
        if (due) {
          if (last >= configured && !refused_since_rise) {
            is_short = false;
          } else {
            last = std::min(configured, last + step);
            refused_since_rise = false;
          }
        }
        const bool named = !is_short && held < configured;
        EXPECT_EQ(room.refused(held), named);
        if (is_short || named) {
          last = std::min(held, configured);
          refused_since_rise = true;
          is_short = true;
        }
        if (named) {
          EXPECT_EQ(room.next_rise(), task_kit::Deadline::at(clock.now() + 500ms));
        }
        continue;
      }
      const std::uint64_t now_limit = room.limit();
      EXPECT_LE(now_limit, configured);
      if (!due) {
        EXPECT_EQ(now_limit, last);
      } else {
        EXPECT_EQ(now_limit, std::min(configured, last + step));
        if (last >= configured && !refused_since_rise) {
          is_short = false;
        } else {
          refused_since_rise = false;
          EXPECT_GE(room.next_rise().time(), clock.now() + 500ms);
        }
      }
      EXPECT_EQ(room.short_of_threads(), is_short);
      last = now_limit;
    }
  }
}

}  // namespace
}  // namespace trelvon::workload_pinning_manager
