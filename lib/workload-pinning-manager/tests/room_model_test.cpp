// The room against a model of a node under a task limit: a budget of tasks shared by others, the
// node's drives (a pool of threads, as the execution driver keeps them) and its worker's action
// threads. Every shortfall is walked, from none to the whole instance limit, each with its own
// fixed seed for the order in which claims, drive ends, refusals and the worker's retries meet
// within a tick.
#include <trelvon/task_kit/time.hpp>
#include <trelvon/workload_pinning_manager/room.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace trelvon::workload_pinning_manager {
namespace {

using namespace std::chrono_literals;

struct ModelCase {
  std::uint64_t limit;           // the instance limit
  std::uint64_t worker_threads;  // the actions the worker runs at once, each on a thread
  std::uint64_t others;          // tasks others take of the budget
  std::uint32_t seed;
};

struct ModelEnd {
  std::uint64_t ended = 0;
  std::uint64_t warned = 0;      // first refusals (WARN)
  std::uint64_t full_again = 0;  // the room full again (INFO)
  task_kit::Duration took{};
};

// One tick is 10 ms. The budget fits the node's own tasks, its instance limit and its worker's
// action threads exactly: `others` is the shortfall. Instances sleep 1-3 s on their drive, then
// wait for one action (a tick on a worker thread), then their drive ends and hands the pin back.
// The worker holds one action thread from its start (it starts it before it attaches) and keeps
// those it gets; with none free it tries to start one every 50 ms. The execution driver's rules: a
// drive takes an idle thread of the pool or starts one; a refused start hands back the rest of the
// batch, gives up the `spare` drives started last (at most half of those held; they stop within a
// few ticks), lowers the room to the drives kept, and from then on no thread waits idle until the
// room is full again; idle threads otherwise wait 30 s. The poll loop claims up to the room's limit
// less the pins it holds, waiting for an eighth of the limit or 100 ms.
ModelEnd run_model(const ModelCase& c, std::uint64_t instances, task_kit::Duration within) {
  task_kit::ManualClock clock;
  Room room{c.limit, clock};
  std::mt19937 random(c.seed);
  const std::uint64_t budget = c.limit + c.worker_threads;
  const std::uint64_t spare = c.worker_threads + 2;
  const std::uint64_t quantum = std::max<std::uint64_t>(1, c.limit / 8);
  constexpr int tick_ms = 10;
  constexpr int idle_ticks = 3000;
  constexpr int worker_retry_ticks = 5;
  constexpr int patience_ticks = 10;

  struct Drive {
    std::uint64_t id;
    int wake;  // tick at which it wants its action
    bool asked = false;
    bool answered = false;
    int stop_at = -1;  // given up: ends at this tick
  };
  std::deque<Drive> drives;  // in the order they started
  std::vector<int> idle;     // ticks at which each idle drive thread became idle
  std::uint64_t pool_threads = 0;
  bool idle_kept = true;
  std::uint64_t worker_held = 1;  // action threads the worker holds (busy or not)
  std::uint64_t worker_busy = 0;
  std::deque<std::uint64_t> actions;  // drives waiting for their action
  int worker_retry_at = 0;
  std::uint64_t runnable = instances;
  std::uint64_t pins = 0;
  std::uint64_t next_drive = 0;
  int last_claim = -patience_ticks;
  bool lowered = false;
  ModelEnd end;

  auto used = [&] { return c.others + pool_threads + worker_held; };
  auto start_task = [&] { return used() < budget; };
  auto drive_thread_done = [&](int tick) {
    if (idle_kept) {
      idle.push_back(tick);
    } else {
      --pool_threads;
    }
  };
  auto claim = [&](int tick) {
    const std::uint64_t limit = room.limit();
    if (room.short_of_threads()) {
      lowered = true;
    } else if (lowered) {
      lowered = false;
      ++end.full_again;
    }
    const std::uint64_t free = limit > pins ? limit - pins : 0;
    if (free == 0 || runnable == 0) return;
    if (free < quantum && tick - last_claim < patience_ticks) return;
    last_claim = tick;
    std::uint64_t batch = std::min(free, runnable);
    runnable -= batch;
    pins += batch;
    // The driver keeps idle threads again at a batch once the room is full.
    if (!idle_kept && !room.short_of_threads()) idle_kept = true;
    for (; batch > 0; --batch) {
      if (!idle.empty()) {
        idle.pop_back();
      } else if (start_task()) {
        ++pool_threads;
      } else {
        // Refused: the rest of the batch goes back, the newest drives are given up.
        runnable += batch;
        pins -= batch;
        idle_kept = false;
        const std::uint64_t held = pool_threads;
        const std::uint64_t keep = held - std::min(spare, held / 2);
        std::uint64_t shed = held - keep;
        for (auto newest = drives.rbegin(); newest != drives.rend() && shed > 0; ++newest, --shed) {
          if (newest->stop_at < 0) newest->stop_at = tick + 1 + static_cast<int>(random() % 4);
        }
        if (room.refused(keep)) ++end.warned;
        return;
      }
      drives.push_back(Drive{next_drive++, tick + 100 + static_cast<int>(random() % 200)});
    }
  };
  auto end_drives = [&](int tick) {
    for (auto it = drives.begin(); it != drives.end();) {
      const bool given_up = it->stop_at >= 0 && tick >= it->stop_at;
      if (!given_up && !it->answered) {
        ++it;
        continue;
      }
      if (given_up) {
        ++runnable;  // handed back unfinished; an action it asked for still runs
      } else {
        ++end.ended;
      }
      --pins;
      drive_thread_done(tick);
      it = drives.erase(it);
    }
  };
  auto ask_actions = [&](int tick) {
    for (Drive& d : drives) {
      if (!d.asked && d.stop_at < 0 && tick >= d.wake) {
        d.asked = true;
        actions.push_back(d.id);
      }
    }
  };
  auto run_actions = [&](int tick) {
    worker_busy = 0;  // last tick's actions are done
    while (!actions.empty()) {
      if (worker_busy == worker_held) {
        if (worker_held >= c.worker_threads || tick < worker_retry_at) break;
        if (!start_task()) {
          worker_retry_at = tick + worker_retry_ticks;
          break;
        }
        ++worker_held;
      }
      const std::uint64_t id = actions.front();
      actions.pop_front();
      ++worker_busy;
      for (Drive& d : drives) {
        if (d.id == id) d.answered = true;
      }
    }
  };
  auto expire_idle = [&](int tick) {
    if (!idle_kept) {
      pool_threads -= idle.size();
      idle.clear();
      return;
    }
    std::erase_if(idle, [&](int since) {
      if (tick - since < idle_ticks) return false;
      --pool_threads;
      return true;
    });
  };

  const int last_tick = static_cast<int>(within / 1ms) / tick_ms;
  for (int tick = 0; tick <= last_tick; ++tick) {
    if (end.ended == instances) {
      end.took = std::chrono::milliseconds(tick * tick_ms);
      break;
    }
    // The order in which the node's loops, its drives and the worker meet within the tick.
    int steps[] = {0, 1, 2, 3, 4};
    std::shuffle(std::begin(steps), std::end(steps), random);
    for (int step : steps) {
      switch (step) {
        case 0:
          claim(tick);
          break;
        case 1:
          end_drives(tick);
          break;
        case 2:
          ask_actions(tick);
          break;
        case 3:
          run_actions(tick);
          break;
        default:
          expire_idle(tick);
          break;
      }
    }
    clock.advance(std::chrono::milliseconds(tick_ms));
  }
  if (end.ended < instances) end.took = within;
  // The last instances ended: one more look at the room, as the poll loop keeps looking.
  for (int tick = 0; tick < 100 && lowered; ++tick) {
    clock.advance(1s);
    claim(last_tick);
  }
  return end;
}

// Others take every number of tasks from none to the whole instance limit: every instance ends, the
// first refusal is named once and the room's return once, however small or large the shortfall.
// Others leaving exactly the drives' threads and none for another action thread is among them: no
// drive start is refused, so the node never learns of it, and the instances end on the one
// thread the worker holds from its start.
TEST(RoomModel, EveryShortfallEndsEveryInstanceWithFewLines) {
  const std::uint64_t limit = 128;
  const std::uint64_t worker_threads = 4;
  const std::uint64_t instances = 2 * limit;
  for (std::uint64_t others = 0; others <= limit; ++others) {
    const ModelCase c{limit, worker_threads, others, static_cast<std::uint32_t>(1000 + others)};
    SCOPED_TRACE(::testing::Message() << "others take " << others << " tasks, seed " << c.seed);
    const ModelEnd end = run_model(c, instances, 600s);
    EXPECT_EQ(end.ended, instances) << "within 600 s";
    // The worker's first thread is one of the budget's: others taking all its action threads
    // leave one drive short.
    const bool short_of_drives = others >= worker_threads;
    EXPECT_LE(end.warned, 1u);
    EXPECT_EQ(end.warned, short_of_drives ? 1u : 0u);
    EXPECT_EQ(end.full_again, end.warned);
  }
}

}  // namespace
}  // namespace trelvon::workload_pinning_manager
