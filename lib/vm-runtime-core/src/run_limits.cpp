/*
 * Sizes workflow values and whole runtime states in bytes, checks values against the string and
 * collection bounds, and drops settled promises that no frame can still reach. A state is walked
 * from its ready frames, select continuations and promise table, and a payload shared by several
 * holders is charged once for the whole walk. Reach walks from the frames alone and follows
 * pending references into the table, so it finds which promises are live while it counts. Measurer
 * and the oversized functions look at a single value, without tracking shared payloads. All these
 * walks recurse into nested values.
 */
#include <trelvon/vm_runtime_core/run_limits.hpp>

#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace trelvon::vm_runtime_core {

namespace {

constexpr std::uint64_t slot_bytes = vm_value::value_slot_bytes;

// The payloads already counted: one that several values share is counted where it is first met,
// and what it holds is walked that once. One held by a single value is reached through that value
// alone, so it needs no entry.
struct Seen {
  std::unordered_set<const void*> payloads;
  // The order of the two tests matters: an unshared payload returns true at once and never costs a
  // set insertion. For a shared one, the insertion succeeds only the first time.
  bool first_time(const vm_value::ReadyValue& v) {
    return !v.shares_payload() || payloads.insert(v.payload_identity()).second;
  }
};

// Saturating sum that stops counting once `stop_above` is passed; each payload counted once.
struct Counter {
  std::uint64_t total = 0;
  std::uint64_t stop_above;
  Seen seen{};
  // The test is strict, so a total equal to stop_above is still within the bound. With stop_above
  // at UINT64_MAX it can never be true, and the walk runs to its end.
  bool full() const { return total > stop_above; }
  // Compares against the room left before adding, because the sum itself could wrap. With total at
  // UINT64_MAX - 5 and n = 10, 10 > 5 holds and the total sticks at UINT64_MAX.
  void add(std::uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; }
};

void count(const vm_value::ReadyValue& v, Counter& c);

// A pending value costs its slot only; what the promise settles to is counted from its own table
// entry.
void count(const vm_value::PromiseValue& v, Counter& c) {
  c.add(slot_bytes);
  if (v.is_ready()) count(v.ready(), c);
}

void count(const vm_value::Exception& e, Counter& c) {
  c.add(e.type_id.size());
  count(e.details, c);
}

// The storage a value owns beyond its own slot, unless it was counted already.
void count(const vm_value::ReadyValue& v, Counter& c) {
  // Slots are added by the caller, before this test. A 1000-byte string held by two registers
  // therefore costs two slots but its 1000 bytes once.
  if (!c.seen.first_time(v)) return;
  switch (v.kind()) {
    case vm_value::ReadyValue::Kind::String:
      c.add(v.as_string().size());
      return;
    case vm_value::ReadyValue::Kind::List:
      for (const auto& e : v.as_list()) {
        // Checked between elements, so a huge list ends soon after the bound is passed; the total
        // is then merely some number above it.
        if (c.full()) return;
        count(e, c);
      }
      return;
    case vm_value::ReadyValue::Kind::Dict:
      for (const auto& e : v.as_dict().entries()) {
        if (c.full()) return;
        c.add(e.key.size());
        count(e.value, c);
      }
      return;
    case vm_value::ReadyValue::Kind::Exception:
      count(v.as_exception(), c);
      return;
    default:
      return;
  }
}

void count(const Frame& f, Counter& c) {
  c.add(sizeof(Frame));
  for (const auto& slot : f.regs.slots()) {
    if (c.full()) return;
    if (slot) {
      count(*slot, c);
    } else {
      // An empty register still takes up its slot in the register file, so it is charged like a
      // filled one without a payload.
      c.add(slot_bytes);
    }
  }
  if (f.exception) count(*f.exception, c);
}

bool oversized(const vm_value::ReadyValue& v, const RunLimits& limits, BoundError& out);

bool oversized(const vm_value::PromiseValue& v, const RunLimits& limits, BoundError& out) {
  return v.is_ready() && oversized(v.ready(), limits, out);
}

// Finds the first part over a bound, depth first, and writes `out` only when it returns true. A
// size equal to the bound passes: with max_string_bytes at 10, a string of 10 bytes is fine and
// one of 11 is reported. A container's entry count is tested before its elements, so one that is
// too large is refused without walking it.
bool oversized(const vm_value::ReadyValue& v, const RunLimits& limits, BoundError& out) {
  switch (v.kind()) {
    case vm_value::ReadyValue::Kind::String:
      if (v.as_string().size() > limits.max_string_bytes) {
        out = BoundError{Bound::StringBytes, v.as_string().size(), limits.max_string_bytes};
        return true;
      }
      return false;
    case vm_value::ReadyValue::Kind::List:
      if (v.as_list().size() > limits.max_collection_entries) {
        out = BoundError{Bound::CollectionEntries, v.as_list().size(),
                         limits.max_collection_entries, "list"};
        return true;
      }
      for (const auto& e : v.as_list()) {
        if (oversized(e, limits, out)) return true;
      }
      return false;
    case vm_value::ReadyValue::Kind::Dict:
      if (v.as_dict().size() > limits.max_collection_entries) {
        out = BoundError{Bound::CollectionEntries, v.as_dict().size(),
                         limits.max_collection_entries, "dict"};
        return true;
      }
      for (const auto& e : v.as_dict().entries()) {
        if (e.key.size() > limits.max_string_bytes) {
          out = BoundError{Bound::StringBytes, e.key.size(), limits.max_string_bytes};
          return true;
        }
        if (oversized(e.value, limits, out)) return true;
      }
      return false;
    case vm_value::ReadyValue::Kind::Exception:
      return oversized(v.as_exception().details, limits, out);
    default:
      return false;
  }
}

// One walk of a value: its bytes, its depth and, with limits, the first part over the value
// bounds.
struct Measurer {
  // Null turns the bound checks off; bytes and depth are still measured.
  const RunLimits* limits = nullptr;
  BoundError* over = nullptr;
  bool found = false;
  Counter c{0, UINT64_MAX};

  // Keeps only the first breach and lets the walk go on, since bytes and depth need the whole
  // value.
  void breach(const BoundError& e) {
    if (found || !over) return;
    *over = e;
    found = true;
  }

  std::size_t walk(const vm_value::PromiseValue& v) {
    c.add(slot_bytes);
    return v.is_ready() ? walk(v.ready()) : 0;
  }

  // Returns the depth and adds to `c` everything except the value's own slot. For [[1], 2] the
  // inner list gives 0 + 1 = 1 and the outer one max(1, 0) + 1 = 2; an empty list gives 1.
  std::size_t walk(const vm_value::ReadyValue& v) {
    switch (v.kind()) {
      case vm_value::ReadyValue::Kind::String: {
        const std::uint64_t n = v.as_string().size();
        c.add(n);
        if (limits && n > limits->max_string_bytes) {
          breach(BoundError{Bound::StringBytes, n, limits->max_string_bytes});
        }
        return 0;
      }
      case vm_value::ReadyValue::Kind::List: {
        const auto& list = v.as_list();
        if (limits && list.size() > limits->max_collection_entries) {
          breach(BoundError{Bound::CollectionEntries, list.size(), limits->max_collection_entries,
                            "list"});
        }
        std::size_t deepest = 0;
        for (const auto& e : list) deepest = std::max(deepest, walk(e));
        return deepest + 1;
      }
      case vm_value::ReadyValue::Kind::Dict: {
        const auto& dict = v.as_dict();
        if (limits && dict.size() > limits->max_collection_entries) {
          breach(BoundError{Bound::CollectionEntries, dict.size(), limits->max_collection_entries,
                            "dict"});
        }
        std::size_t deepest = 0;
        for (const auto& e : dict.entries()) {
          c.add(e.key.size());
          if (limits && e.key.size() > limits->max_string_bytes) {
            breach(BoundError{Bound::StringBytes, e.key.size(), limits->max_string_bytes});
          }
          deepest = std::max(deepest, walk(e.value));
        }
        return deepest + 1;
      }
      case vm_value::ReadyValue::Kind::Exception: {
        const auto& e = v.as_exception();
        c.add(e.type_id.size());
        return walk(e.details) + 1;
      }
      default:
        return 0;
    }
  }
};

// A walk of the state from its frames: counts what it holds and marks the promises that some
// pending reference can still read; a settled promise is walked when it is first marked. Marks
// are kept by the entry's position in the table.
struct Reach {
  RuntimeState& state;
  // Sized once from the table at construction, so no entry may be added or removed between that
  // and the last use of the marks.
  std::vector<std::uint8_t> marked;
  std::vector<std::size_t> to_walk;
  Counter c{0, UINT64_MAX};
  // Skipping a payload already met loses no marks: a second walk would only reach the same
  // promises.
  Seen seen;

  explicit Reach(RuntimeState& s) : state(s), marked(s.promise_states.entries(), 0) {}

  void value(const vm_value::PromiseValue& v) {
    c.add(slot_bytes);
    if (v.is_pending()) {
      const std::size_t at = state.promise_states.position(v.pending_id());
      // The range test ignores an id whose position is outside the table. Setting the mark before
      // queueing means each promise is queued at most once, so references that form a cycle still
      // end.
      if (at < marked.size() && !marked[at]) {
        marked[at] = 1;
        // A waiting promise has no value to walk.
        if (std::holds_alternative<Settled>(state.promise_states.states()[at])) {
          to_walk.push_back(at);
        }
      }
      return;
    }
    ready(v.ready());
  }

  void exception(const vm_value::Exception& e) {
    c.add(e.type_id.size());
    value(e.details);
  }

  void ready(const vm_value::ReadyValue& v) {
    if (!seen.first_time(v)) return;
    switch (v.kind()) {
      case vm_value::ReadyValue::Kind::String:
        c.add(v.as_string().size());
        return;
      case vm_value::ReadyValue::Kind::List:
        for (const auto& e : v.as_list()) value(e);
        return;
      case vm_value::ReadyValue::Kind::Dict:
        for (const auto& e : v.as_dict().entries()) {
          c.add(e.key.size());
          value(e.value);
        }
        return;
      case vm_value::ReadyValue::Kind::Exception:
        exception(v.as_exception());
        return;
      default:
        return;
    }
  }

  void frame(const Frame& f) {
    c.add(sizeof(Frame));
    for (const auto& slot : f.regs.slots()) {
      if (slot) {
        value(*slot);
      } else {
        c.add(slot_bytes);
      }
    }
    if (f.exception) exception(*f.exception);
  }

  // The settled promises marked so far, and what their values mark in turn.
  void drain() {
    // A work list instead of recursion, so a long chain of promises does not deepen the call
    // stack. If a frame refers to P1 and P1 resolved to a list holding pending P2, walking P1
    // marks P2 and, if it is settled, queues it for a later round.
    while (!to_walk.empty()) {
      const std::size_t at = to_walk.back();
      to_walk.pop_back();
      const auto* settled = std::get_if<Settled>(&state.promise_states.states()[at]);
      if (!settled) continue;
      if (const auto* r = std::get_if<Resolved>(&settled->settled)) {
        value(r->value);
      } else {
        exception(std::get<Rejected>(settled->settled).exception.get());
      }
    }
  }
};

}  // namespace

// The depth comes from value_depth with its default limit, so anything deeper than 1000 is given
// as 1001.
ValueMeasure measure_value(const vm_value::PromiseValue& value) {
  return {slot_bytes + held_bytes(value), value_depth(value)};
}

ValueMeasure measure_value(const vm_value::ReadyValue& value) {
  return {slot_bytes + value.held_bytes(), value_depth(value)};
}

// Returns true if a bound is broken. `out` is filled either way, while `over` is written only on
// true. The depth here is the full one, not cut off at a limit.
bool measure_value(const vm_value::ReadyValue& value, const RunLimits& limits, ValueMeasure& out,
                   BoundError& over) {
  Measurer m{&limits, &over};
  // The walk of a ReadyValue leaves out its own slot, so the outermost one is added here.
  m.c.add(slot_bytes);
  out.depth = m.walk(value);
  out.bytes = m.c.total;
  return m.found;
}

// Returns the bytes of what remains. The roots are the ready frames, the select continuations and
// the frames parked in await waiters.
std::uint64_t release_unreachable(RuntimeState& state) {
  Reach reach(state);
  for (const auto& f : state.ready) reach.frame(f);
  for (const auto& [id, continuation] : state.select_states.continuations()) {
    reach.frame(continuation.prepared_resume_frame);
  }
  for (std::uint64_t id : state.promise_states.waiting_ids()) {
    const auto* w = std::get_if<Waiting>(state.promise_states.get(PromiseStateId{id}));
    if (!w) continue;
    for (const auto& waiter : w->waiters) {
      if (const auto* a = std::get_if<AwaitWaiter>(&waiter)) {
        reach.frame(a->continuation.prepared_resume_frame);
      } else {
        reach.c.add(sizeof(PromiseWaiter));
      }
    }
  }
  // Must come before the drop: a promise reached only through another settled promise's value is
  // not marked until now.
  reach.drain();
  // What nothing can read goes, entry and all; its id stays taken.
  std::size_t at = 0;
  state.promise_states.drop_if([&](std::uint64_t, const PromiseState& p) {
    // `at` pairs each call with a mark, so drop_if has to visit entries in table order, once each.
    // The increment stands left of &&, so it happens for every entry. Waiting promises stay even
    // when unmarked.
    const bool drop = !reach.marked[at++] && std::holds_alternative<Settled>(p);
    return drop;
  });
  // Added after the drop, so only surviving entries are charged. The values of dropped promises
  // were never walked and are not in the total.
  reach.c.add(state.promise_states.entries() * promise_entry_bytes);
  return reach.c.total;
}

std::string_view setting_name(Bound bound) {
  switch (bound) {
    case Bound::StringBytes:
      return "TRELVON_VM_MAX_STRING_BYTES";
    case Bound::CollectionEntries:
      return "TRELVON_VM_MAX_COLLECTION_ENTRIES";
    case Bound::StateBytes:
      return "TRELVON_VM_MAX_STATE_BYTES";
    case Bound::Steps:
      return "TRELVON_VM_MAX_STEPS_BETWEEN_EFFECTS";
    case Bound::CopiedBytes:
      return "TRELVON_VM_MAX_COPIED_BYTES_BETWEEN_EFFECTS";
  }
  return "";
}

std::string BoundError::message() const {
  switch (bound) {
    case Bound::StringBytes:
      return fmt::format("string of {} bytes is over the bound of {} ({})", value, limit,
                         setting_name(bound));
    case Bound::CollectionEntries:
      // Only this bound uses `what`: a list of 11 entries against a bound of 10 gives "list of 11
      // entries is over the bound of 10", followed by the setting's name.
      return fmt::format("{} of {} entries is over the bound of {} ({})", what, value, limit,
                         setting_name(bound));
    case Bound::StateBytes:
      return fmt::format("workflow state of {} bytes is over the bound of {} ({})", value, limit,
                         setting_name(bound));
    case Bound::Steps:
      return fmt::format(
          "{} steps without an action call, a sleep or the end are over the bound of {} ({})",
          value, limit, setting_name(bound));
    case Bound::CopiedBytes:
      return fmt::format(
          "{} bytes copied without an action call, a sleep or the end are over the bound of {} "
          "({})",
          value, limit, setting_name(bound));
  }
  return "";
}

IntermediateException BoundError::into_intermediate_exception() const {
  return {bound_exception_type, message()};
}

bool find_oversized(const vm_value::ReadyValue& v, const RunLimits& limits, BoundError& out) {
  return oversized(v, limits, out);
}

bool find_oversized(const vm_value::PromiseValue& v, const RunLimits& limits, BoundError& out) {
  return oversized(v, limits, out);
}

std::uint64_t value_bytes(const vm_value::ReadyValue& value) {
  return slot_bytes + value.held_bytes();
}

// The result is exact only up to stop_above; a larger one just says that the bound is passed. With
// stop_above at 1000, a first frame that brings the total to 1200 ends the count there.
std::uint64_t state_bytes(const RuntimeState& state, std::uint64_t stop_above) {
  Counter c{0, stop_above};
  for (const auto& f : state.ready) {
    if (c.full()) return c.total;
    count(f, c);
  }
  // Every entry is counted here, including settled promises that release_unreachable would drop,
  // so the result can be larger than what that function returns.
  for (const auto& p : state.promise_states.states()) {
    if (c.full()) return c.total;
    c.add(promise_entry_bytes);
    if (const auto* w = std::get_if<Waiting>(&p)) {
      for (const auto& waiter : w->waiters) {
        if (const auto* a = std::get_if<AwaitWaiter>(&waiter)) {
          count(a->continuation.prepared_resume_frame, c);
        } else {
          c.add(sizeof(PromiseWaiter));
        }
      }
    } else {
      const auto& settled = std::get<Settled>(p).settled;
      if (const auto* r = std::get_if<Resolved>(&settled)) {
        count(r->value, c);
      } else {
        count(std::get<Rejected>(settled).exception.get(), c);
      }
    }
  }
  for (const auto& [id, continuation] : state.select_states.continuations()) {
    if (c.full()) return c.total;
    count(continuation.prepared_resume_frame, c);
  }
  return c.total;
}

}  // namespace trelvon::vm_runtime_core
