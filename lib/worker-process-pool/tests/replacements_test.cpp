// The pool's replacements as a state machine: every order of their events (a worker comes due, a
// drain is answered, a start fails or succeeds and swaps, a worker ends, the pool stops, time
// passes), walked exhaustively for small pools, with the invariants checked after each step and
// once everything has settled. Each replacement takes the steps `Pool::recycle_worker` takes, one
// at a time, so any other event may come between two of them. Time is the walk's own clock: it
// moves only to the next instant a replacement waits for, so a failed start's pause is part of
// the orders walked.
#include <trelvon/worker_process_pool/replacements.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace trelvon::worker_process_pool {
namespace {

using Next = Replacements::Next;

enum class Stage : std::uint8_t {
  Claim,           // calls recycle_worker
  TakePlace,       // claim taken, lifecycle: asks for a place
  ReleaseHeld,     // held back: drops the claim
  Start,           // the process starts: succeeds (swap) or fails
  ReleaseSwapped,  // swapped in: drops the claim
  Drain,           // the old worker answers what it holds
};

// Milliseconds on the walk's clock, and the same as the book's instants.
using Millis = std::int64_t;
Instant at(Millis t) {
  return Instant{} + std::chrono::milliseconds(t);
}
Millis millis(Instant t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The pause a worker's replacement waits out after its `failures`-th failed start in a row:
// 0.5 s, doubling, at most 30 s.
Millis pause_after(std::uint32_t failures) {
  Millis pause = 500;
  for (std::uint32_t i = 1; i < failures && pause < 30000; ++i) pause *= 2;
  return std::min<Millis>(pause, 30000);
}

struct Job {
  RecycleDue worker;
  ReplaceReason reason;
  Stage stage = Stage::Claim;
  bool place = false;          // holds a place among the draining workers
  std::uint64_t starting = 0;  // from Stage::Start: the generation of the process it starts
  Millis not_before = 0;       // it waits out its worker's pause until then
};

// The failed starts of one worker's replacement, in a row.
struct Failures {
  std::uint32_t count = 0;
  Millis last = 0;
};

struct Budget {
  int dues;
  int ends;
  int fails;
  int stops;
};

struct World {
  World(std::size_t count, std::uint64_t max_draining, Budget budget)
      : book(count, max_draining, task_kit::CancellationToken{}),
        count(count),
        next_generation(count),
        budget(budget) {}

  Replacements book;
  std::size_t count;
  std::uint64_t next_generation;
  Budget budget;
  bool stopped = false;
  std::vector<std::uint64_t> ended;  // generations whose worker ended
  std::vector<std::uint64_t> due;    // generations reported due
  // Generations serving past their limit (held back, or their start failed): a worker reports
  // itself due only until then.
  std::vector<std::uint64_t> past_limit;
  std::vector<Job> jobs;
  std::vector<std::string> trace;
  Millis now = 0;
  std::map<std::uint64_t, Failures> failures;  // per generation
  std::string violation;                       // of the pacing, met in a step

  // When the worker's replacement may start again: the end of the pause after its last failure.
  Millis due_at(std::uint64_t generation) const {
    auto it = failures.find(generation);
    if (it == failures.end()) return 0;
    return it->second.last + pause_after(it->second.count);
  }
  // A process starts for `j`: its pause must be over.
  void starts(const Job& j) {
    const Millis due = due_at(j.worker.generation);
    if (now >= due || !violation.empty()) return;
    violation = fmt::format(
        "worker {}.{} started again at {} ms, {} ms before its pause after {} "
        "failed starts was over",
        j.worker.worker_index, j.worker.generation, now, due - now,
        failures.at(j.worker.generation).count);
  }
  // A place may have been given back (`draining` before): it goes to a worker whose pause is
  // over, and to the bound only while none such is held back.
  void placed(std::uint64_t draining, std::optional<RecycleDue> next) {
    if (!violation.empty()) return;
    if (next) {
      const Millis due = due_at(next->generation);
      if (now < due) {
        violation = fmt::format("a place passed to worker {}.{}, {} ms before its pause was over",
                                next->worker_index, next->generation, due - now);
      }
      return;
    }
    if (stopped || book.draining() >= draining) return;
    for (const RecycleDue& d : book.held_back()) {
      if (book.generation(d.worker_index) == d.generation && now >= due_at(d.generation)) {
        violation = fmt::format(
            "a place went back to the bound while worker {}.{} waits held back, its pause over",
            d.worker_index, d.generation);
        return;
      }
    }
  }

  bool has(const std::vector<std::uint64_t>& v, std::uint64_t g) const {
    return std::find(v.begin(), v.end(), g) != v.end();
  }

  void passed(std::optional<RecycleDue> next) {
    if (next) jobs.push_back(Job{*next, ReplaceReason::Lifecycle});
  }
  void run(const std::vector<Next>& next) {
    for (const Next& n : next) jobs.push_back(Job{n.worker, n.reason});
  }

  // One step of job `j` (`fail`: its start fails). Returns false when the job is done.
  bool step(Job& j, bool fail, std::vector<Job>& spawned) {
    const std::size_t idx = j.worker.worker_index;
    // A step that may give a place back, and pass it on.
    const auto pass_on = [&](const auto& give) {
      const std::uint64_t draining = book.draining();
      const std::optional<RecycleDue> next = give();
      placed(draining, next);
      if (next) spawned.push_back(Job{*next, ReplaceReason::Lifecycle});
    };
    const auto run_kept = [&](const std::vector<Next>& next) {
      for (const Next& n : next) spawned.push_back(Job{n.worker, n.reason});
    };
    switch (j.stage) {
      case Stage::Claim:
        switch (book.claim(j.worker, j.reason, at(now))) {
          case Replacements::Claim::Refused:
            (void)book.forget_held_back(j.worker, false);
            return false;
          case Replacements::Claim::BackingOff:
            // It gives up a place or a turn kept for it, waits out its worker's pause, and
            // claims again.
            pass_on([&] { return book.forget_held_back(j.worker, true); });
            j.not_before = millis(book.retry_at(idx));
            return true;
          case Replacements::Claim::Stale:
            pass_on([&] { return book.forget_held_back(j.worker, true); });
            return false;
          case Replacements::Claim::Kept:
            return false;
          case Replacements::Claim::Taken:
            j.stage = j.reason == ReplaceReason::Lifecycle ? Stage::TakePlace : Stage::Start;
            if (j.stage == Stage::Start) {
              starts(j);
              j.starting = next_generation++;
            }
            return true;
        }
        return false;
      case Stage::TakePlace:
        if (book.take_place(j.worker)) {
          if (!has(past_limit, j.worker.generation)) past_limit.push_back(j.worker.generation);
          j.stage = Stage::ReleaseHeld;
        } else {
          j.place = true;
          j.stage = Stage::Start;
          starts(j);
          j.starting = next_generation++;
        }
        return true;
      case Stage::ReleaseHeld:
        run_kept(book.release(idx));
        return false;
      case Stage::Start:
        if (fail) {
          auto& failed = failures[j.worker.generation];
          failed.count += 1;
          failed.last = now;
          if (j.reason == ReplaceReason::Lifecycle && !has(past_limit, j.worker.generation)) {
            past_limit.push_back(j.worker.generation);
          }
          (void)book.failed(idx, at(now));
          if (j.place) pass_on([&] { return book.give_back_place(true); });
          j.place = false;
          run_kept(book.release(idx, Next{j.worker, j.reason}));
          // The caller tries again at once, unless the pool stops; the claim makes it wait.
          if (!stopped) spawned.push_back(Job{j.worker, j.reason});
          return false;
        }
        pass_on([&] { return book.swapped(idx, j.starting, true); });
        j.stage = Stage::ReleaseSwapped;
        return true;
      case Stage::ReleaseSwapped:
        run_kept(book.release(idx));
        if (!j.place) return false;
        j.stage = Stage::Drain;
        return true;
      case Stage::Drain:
        pass_on([&] { return book.give_back_place(true); });
        j.place = false;
        return false;
    }
    return false;
  }

  std::string key() const {
    std::string k = fmt::format("{}|{}|{}|{}|{}|{}|", stopped, budget.dues, budget.ends,
                                budget.fails, budget.stops, book.draining());
    // Instants relative to now: only what is still ahead differs.
    const auto ahead = [this](Millis t) { return std::max<Millis>(0, t - now); };
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t g = book.generation(i);
      k += fmt::format("i{}:{}{}{}{}{}", g, book.claimed(i), has(ended, g), has(due, g),
                       has(past_limit, g), book.kept(i).size());
      if (auto f = failures.find(g); f != failures.end()) {
        k += fmt::format("f{}.{}", f->second.count, ahead(due_at(g)));
      }
      k += fmt::format("b{}.{}", book.failures(i), ahead(millis(book.retry_at(i))));
      k += ';';
      for (const Next& n : book.kept(i))
        k += fmt::format("k{}.{}", n.worker.generation, int(n.reason));
    }
    for (const RecycleDue& d : book.held_back())
      k += fmt::format("h{}.{}", d.worker_index, d.generation);
    for (const RecycleDue& d : book.passed())
      k += fmt::format("p{}.{}", d.worker_index, d.generation);
    std::vector<std::string> js;
    for (const Job& j : jobs) {
      js.push_back(fmt::format("j{}.{}.{}.{}.{}.{}{}w{}", j.worker.worker_index,
                               j.worker.generation, int(j.reason), int(j.stage), j.place,
                               j.starting, has(ended, j.starting), ahead(j.not_before)));
    }
    std::sort(js.begin(), js.end());
    for (const auto& s : js) k += s;
    return k;
  }

  // Whether a replacement of `worker` (that will replace it whatever else happens) is on its
  // way: a job before its claim or starting, or a report kept on its index.
  bool covered(RecycleDue worker, bool ended_worker) const {
    for (const Job& j : jobs) {
      if (!(j.worker == worker)) continue;
      if (ended_worker && j.reason != ReplaceReason::Ended && j.stage != Stage::Start) continue;
      if (j.stage == Stage::Claim || j.stage == Stage::TakePlace || j.stage == Stage::Start) {
        return true;
      }
    }
    for (const Next& n : book.kept(worker.worker_index)) {
      if (n.worker == worker && (!ended_worker || n.reason == ReplaceReason::Ended)) return true;
    }
    return false;
  }

  // The invariants of the book, after any step. Empty when they hold.
  std::string broken() const {
    if (!violation.empty()) return violation;
    std::uint64_t places = book.passed().size();
    for (const Job& j : jobs) places += j.place ? 1 : 0;
    if (book.draining() != places) {
      return fmt::format("draining {} but {} places in use", book.draining(), places);
    }
    if (book.draining() > book.max_draining()) return "draining past its bound";
    if (stopped) return {};
    const auto held = book.held_back();
    const auto passed_to = book.passed();
    for (const RecycleDue& d : passed_to) {
      if (book.generation(d.worker_index) != d.generation) {
        return fmt::format("a place is kept for worker {}.{}, replaced already", d.worker_index,
                           d.generation);
      }
      if (!covered(d, false)) {
        return fmt::format("held-back worker {}.{} was passed a place that nothing runs",
                           d.worker_index, d.generation);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const RecycleDue w{i, book.generation(i)};
      const bool queued = std::find(held.begin(), held.end(), w) != held.end();
      if (has(ended, w.generation) && !covered(w, true)) {
        return fmt::format("worker {}.{} ended and nothing replaces it", i, w.generation);
      }
      if (has(due, w.generation) && !queued && !covered(w, false)) {
        return fmt::format("worker {}.{} is due and neither queued nor being replaced", i,
                           w.generation);
      }
    }
    return {};
  }

  // Once every job has ended: nothing kept, no place in use, every index served.
  std::string unsettled() const {
    if (book.draining() != 0) return fmt::format("{} places never given back", book.draining());
    if (!book.passed().empty()) return "a place is kept for a replacement nothing runs";
    for (std::size_t i = 0; i < count; ++i) {
      if (book.claimed(i)) return fmt::format("index {} is still claimed", i);
      if (!book.kept(i).empty()) return fmt::format("a report kept on index {} never ran", i);
      if (stopped) continue;
      const std::uint64_t g = book.generation(i);
      if (has(ended, g)) return fmt::format("index {} lost its worker (ended {})", i, g);
      if (has(due, g)) return fmt::format("worker {}.{} was due and never replaced", i, g);
    }
    if (!stopped && !book.held_back().empty()) return "a replacement stays held back";
    return {};
  }
};

struct Walk {
  std::unordered_set<std::string> seen;
  std::uint64_t states = 0;
  std::optional<std::string> failure;

  void fail(const World& w, const std::string& what) {
    std::string trace;
    for (const auto& t : w.trace) trace += "  " + t + "\n";
    failure = what + "\nafter:\n" + trace;
  }

  void explore(const World& w) {
    if (failure) return;
    if (!seen.insert(w.key()).second) return;
    ++states;
    bool moved = false;
    const auto follow = [&](World next, const std::string& what) {
      moved = true;
      next.trace.push_back(fmt::format("at {} ms: {}", w.now, what));
      if (auto b = next.broken(); !b.empty()) {
        fail(next, b);
        return;
      }
      explore(next);
    };
    // A job's next step.
    for (std::size_t k = 0; k < w.jobs.size() && !failure; ++k) {
      for (const bool fail_start : {false, true}) {
        const Job& j = w.jobs[k];
        if (j.not_before > w.now) continue;  // its caller still waits
        if (fail_start && (j.stage != Stage::Start || w.budget.fails == 0)) continue;
        World next = w;
        Job job = next.jobs[k];
        next.jobs.erase(next.jobs.begin() + static_cast<std::ptrdiff_t>(k));
        std::vector<Job> spawned;
        const std::string what = fmt::format("{} {}.{} {} stage {}{}",
                                             j.reason == ReplaceReason::Ended ? "ended" : "due",
                                             j.worker.worker_index, j.worker.generation, "step",
                                             int(j.stage), fail_start ? " (start fails)" : "");
        if (fail_start) next.budget.fails -= 1;
        if (next.step(job, fail_start, spawned)) next.jobs.push_back(job);
        for (auto& s : spawned) next.jobs.push_back(s);
        follow(std::move(next), what);
      }
    }
    // Events from outside.
    for (std::size_t i = 0; i < w.count && !failure; ++i) {
      const RecycleDue current{i, w.book.generation(i)};
      if (w.budget.dues > 0 && !w.has(w.ended, current.generation) &&
          !w.has(w.past_limit, current.generation)) {
        World next = w;
        next.budget.dues -= 1;
        if (!next.has(next.due, current.generation)) next.due.push_back(current.generation);
        next.jobs.push_back(Job{current, ReplaceReason::Lifecycle});
        follow(std::move(next), fmt::format("worker {}.{} comes due", i, current.generation));
      }
      if (w.budget.ends > 0 && !w.has(w.ended, current.generation) && !failure) {
        World next = w;
        next.budget.ends -= 1;
        next.ended.push_back(current.generation);
        next.jobs.push_back(Job{current, ReplaceReason::Ended});
        follow(std::move(next), fmt::format("worker {}.{} ends", i, current.generation));
      }
    }
    // The process a replacement starts ends as it attaches, before it is swapped in.
    for (std::size_t k = 0; k < w.jobs.size() && !failure; ++k) {
      const Job& j = w.jobs[k];
      if (j.stage != Stage::Start || w.budget.ends == 0 || w.has(w.ended, j.starting)) continue;
      World next = w;
      next.budget.ends -= 1;
      next.ended.push_back(j.starting);
      const RecycleDue starting{j.worker.worker_index, j.starting};
      next.jobs.push_back(Job{starting, ReplaceReason::Ended});
      follow(std::move(next), fmt::format("worker {}.{}, starting, ends", starting.worker_index,
                                          starting.generation));
    }
    // Time passes, to the next instant a caller waits for.
    std::optional<Millis> next_instant;
    for (const Job& j : w.jobs) {
      if (j.not_before > w.now && (!next_instant || j.not_before < *next_instant)) {
        next_instant = j.not_before;
      }
    }
    if (next_instant && !failure) {
      World next = w;
      next.now = *next_instant;
      follow(std::move(next), fmt::format("time passes to {} ms", *next_instant));
    }
    if (w.budget.stops > 0 && !failure) {
      World next = w;
      next.budget.stops -= 1;
      next.stopped = true;
      next.book.stop();
      follow(std::move(next), "the pool stops");
    }
    if (!moved && !failure) {
      if (auto u = w.unsettled(); !u.empty()) fail(w, u);
    }
  }
};

struct Case {
  std::size_t count;
  std::uint64_t max_draining;
  Budget budget;
};

TEST(ReplacementsWalk, EveryOrderKeepsEveryReplacementAndPlace) {
  // Slots and concurrency live on the processes, outside the book: the walks differ by workers,
  // bound and the events they may meet.
  const std::vector<Case> cases{
      {1, 1, {3, 1, 1, 0}}, {1, 1, {3, 1, 1, 1}}, {1, 2, {3, 1, 1, 1}}, {2, 1, {3, 1, 1, 0}},
      {2, 1, {3, 1, 0, 1}}, {2, 2, {3, 1, 1, 0}}, {2, 1, {4, 0, 0, 0}}, {2, 2, {2, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} workers, bound {}, {} dues, {} ends, {} failed starts, stop {}",
                             c.count, c.max_draining, c.budget.dues, c.budget.ends, c.budget.fails,
                             c.budget.stops));
    Walk walk;
    walk.explore(World(c.count, c.max_draining, c.budget));
    EXPECT_FALSE(walk.failure) << *walk.failure;
    EXPECT_GT(walk.states, 10u);
  }
}

// Starts that keep failing, at the bound of 1, at the pool's size and past it: a failed start's
// worker waits out its pause before it takes a place again (being held back meanwhile, or passed
// a place, ends no pause), and a place it frees goes to a worker whose pause is over.
TEST(ReplacementsWalk, AStartThatKeepsFailingWaitsOutItsPauseAtEveryBound) {
  const std::vector<Case> cases{
      {2, 1, {2, 0, 3, 0}},
      {2, 2, {2, 0, 3, 0}},
      {2, std::numeric_limits<std::uint64_t>::max(), {2, 0, 3, 0}},
      {3, 1, {3, 0, 2, 0}},
      {2, 1, {2, 1, 2, 0}},
      {2, 1, {1, 1, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} workers, bound {}, {} dues, {} ends, {} failed starts, stop {}",
                             c.count, c.max_draining, c.budget.dues, c.budget.ends, c.budget.fails,
                             c.budget.stops));
    Walk walk;
    walk.explore(World(c.count, c.max_draining, c.budget));
    EXPECT_FALSE(walk.failure) << *walk.failure;
    EXPECT_GT(walk.states, 10u);
  }
}

// The pause after each failed start in a row, and what a claim, a passed place and a success do
// with it.
TEST(Replacements, AFailedStartPausesItsWorkerUntilOneSucceeds) {
  struct Case {
    std::uint32_t failures;
    Millis pause;
  };
  const Case schedule[] = {
      {1, 500},   {2, 1000},  {3, 2000},   {6, 16000},
      {7, 30000}, {8, 30000}, {64, 30000}, {std::numeric_limits<std::uint32_t>::max(), 30000}};
  for (const Case& c : schedule) {
    SCOPED_TRACE(fmt::format("{} failed starts", c.failures));
    EXPECT_EQ(retry_pause(c.failures).count(), c.pause);
    EXPECT_EQ(retry_pause(c.failures).count(), pause_after(c.failures));
  }

  Replacements book(2, 1, task_kit::CancellationToken{});
  const RecycleDue a{0, 0};
  const RecycleDue b{1, 1};
  ASSERT_EQ(book.claim(a, ReplaceReason::Lifecycle, at(0)), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place(a));
  ASSERT_EQ(book.claim(b, ReplaceReason::Lifecycle, at(0)), Replacements::Claim::Taken);
  ASSERT_TRUE(book.take_place(b));
  EXPECT_TRUE(book.release(1).empty());
  // A's start fails: its place goes to B, held back with no pause; A pauses 0.5 s, whichever way
  // it comes back (its own retry, or the worker's end).
  EXPECT_EQ(millis(book.failed(0, at(100))), 600);
  EXPECT_EQ(book.give_back_place(true), b);
  EXPECT_TRUE(book.release(0, Next{a, ReplaceReason::Lifecycle}).empty());
  for (const auto reason : {ReplaceReason::Lifecycle, ReplaceReason::Ended}) {
    EXPECT_EQ(book.claim(a, reason, at(599)), Replacements::Claim::BackingOff);
  }
  // Its pause over, it is held back behind B's place; B's start fails too, and its place goes
  // to A, whose pause is over; B's starts at 0.5 s.
  ASSERT_EQ(book.claim(a, ReplaceReason::Lifecycle, at(600)), Replacements::Claim::Taken);
  ASSERT_TRUE(book.take_place(a));
  EXPECT_TRUE(book.release(0).empty());
  ASSERT_EQ(book.claim(b, ReplaceReason::Lifecycle, at(600)), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place(b));
  EXPECT_EQ(millis(book.failed(1, at(700))), 1200);
  EXPECT_EQ(book.give_back_place(true), a);
  EXPECT_TRUE(book.release(1, Next{b, ReplaceReason::Lifecycle}).empty());
  // Being held back and passed a place ended none of A's pause: its second failure doubles it.
  ASSERT_EQ(book.claim(a, ReplaceReason::Lifecycle, at(700)), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place(a));
  EXPECT_EQ(millis(book.failed(0, at(800))), 1800);
  EXPECT_EQ(book.failures(0), 2u);
  // Neither is past its pause: the place goes back to the bound, and B, whose pause ends first,
  // takes it then.
  EXPECT_EQ(book.give_back_place(true), std::nullopt);
  EXPECT_TRUE(book.release(0, Next{a, ReplaceReason::Lifecycle}).empty());
  EXPECT_EQ(book.draining(), 0u);
  EXPECT_EQ(book.claim(b, ReplaceReason::Lifecycle, at(1199)), Replacements::Claim::BackingOff);
  ASSERT_EQ(book.claim(b, ReplaceReason::Lifecycle, at(1200)), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place(b));
  // Only a start that succeeds ends the pause: the new worker has none.
  EXPECT_EQ(book.swapped(1, 2, true), std::nullopt);
  EXPECT_EQ(book.failures(1), 0u);
  EXPECT_TRUE(book.release(1).empty());
  EXPECT_EQ(book.claim({1, 2}, ReplaceReason::Ended, at(1300)), Replacements::Claim::Taken);

  // A worker held back whose end's replacement fails leaves the queue, in its pause: a place
  // freed meanwhile goes back to the bound, and the end's replacement, tried again, replaces it.
  Replacements ended(2, 1, task_kit::CancellationToken{});
  ASSERT_EQ(ended.claim(a, ReplaceReason::Lifecycle, at(0)), Replacements::Claim::Taken);
  EXPECT_FALSE(ended.take_place(a));
  ASSERT_EQ(ended.claim(b, ReplaceReason::Lifecycle, at(0)), Replacements::Claim::Taken);
  ASSERT_TRUE(ended.take_place(b));
  EXPECT_TRUE(ended.release(1).empty());
  ASSERT_EQ(ended.claim(b, ReplaceReason::Ended, at(0)), Replacements::Claim::Taken);
  EXPECT_EQ(millis(ended.failed(1, at(0))), 500);
  EXPECT_EQ(ended.held_back(), std::vector<RecycleDue>{});
  EXPECT_EQ(ended.give_back_place(true), std::nullopt);
  EXPECT_EQ(ended.draining(), 0u);
}

// The bound's WARN: once per stretch at the bound, again only after every drain has ended.
TEST(Replacements, BoundWarnsOncePerStretch) {
  Replacements book(3, 1, task_kit::CancellationToken{});
  const Instant now{};
  for (const std::size_t i : {0u, 1u, 2u}) {
    ASSERT_EQ(book.claim({i, i}, ReplaceReason::Lifecycle, now), Replacements::Claim::Taken);
  }
  EXPECT_FALSE(book.take_place({0, 0}));
  const auto first = book.take_place({1, 1});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->warn);
  const auto second = book.take_place({2, 2});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->warn);
  for (const std::size_t i : {0u, 1u, 2u}) EXPECT_TRUE(book.release(i).empty());
  // The drain passes its place on, twice: the stretch goes on while one is held back.
  EXPECT_EQ(book.give_back_place(true), (RecycleDue{1, 1}));
  ASSERT_EQ(book.claim({1, 1}, ReplaceReason::Lifecycle, now), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place({1, 1}));
  (void)book.swapped(1, 3, true);
  (void)book.release(1);
  EXPECT_EQ(book.give_back_place(true), (RecycleDue{2, 2}));
  ASSERT_EQ(book.claim({2, 2}, ReplaceReason::Lifecycle, now), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place({2, 2}));
  (void)book.swapped(2, 4, true);
  (void)book.release(2);
  ASSERT_EQ(book.claim({1, 3}, ReplaceReason::Lifecycle, now), Replacements::Claim::Taken);
  const auto again = book.take_place({1, 3});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->warn);
  (void)book.release(1);
  // Every drain ends: the next hold-back starts a new stretch.
  EXPECT_EQ(book.give_back_place(true), (RecycleDue{1, 3}));
  ASSERT_EQ(book.claim({1, 3}, ReplaceReason::Lifecycle, now), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place({1, 3}));
  (void)book.swapped(1, 5, true);
  (void)book.release(1);
  EXPECT_EQ(book.give_back_place(true), std::nullopt);
  EXPECT_EQ(book.draining(), 0u);
  ASSERT_EQ(book.claim({0, 0}, ReplaceReason::Lifecycle, now), Replacements::Claim::Taken);
  EXPECT_FALSE(book.take_place({0, 0}));
  ASSERT_EQ(book.claim({1, 5}, ReplaceReason::Lifecycle, now), Replacements::Claim::Taken);
  const auto fresh = book.take_place({1, 5});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->warn);
}

}  // namespace
}  // namespace trelvon::worker_process_pool
