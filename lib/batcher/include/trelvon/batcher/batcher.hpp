// The coalescing batcher: many single-item submissions become few multi-item flushes.
//
//   auto [handle, intake] = make_intake<Item, Reply>(settings.max);
//   Thread task{{"snapshot batcher"}, [&] {
//     run(std::move(intake), settings, WriteStrategy<Item, Reply>{}, flush,
//         [](const Item& item) { return item.bytes.size(); }, stop.child());
//   }};
//   auto reply = handle.submit(item);          // the item's own reply, or BatcherClosed
//   auto replies = handle.submit_all(items);   // one submitter's items in few batches
//
// `run` is the body of the batcher's task. It takes items off the intake, opens a batch with
// the first one and closes it when it holds `max` items or `delay` after that first item was
// taken, with what arrived by then (up to `max`; the rest opens the next batch), or as soon as
// the next item would take the bytes it carries (`weigh`) past `max_bytes`: that item opens the
// next batch, and an item larger than `max_bytes` goes alone. It hands the batch to
// the strategy's `prepare`, calls `flush` (which must return exactly one output per input; a
// mismatch is a programming error that aborts), and the strategy's `deliver` answers every
// submitter before the next batch opens. Nothing is taken off the intake during a flush.
//
// Memory that runs out while a batch is prepared, flushed or delivered (std::bad_alloc) ends that
// batch only: its submitters get BatcherClosed, and the batcher goes on. Flushes answer it
// better themselves, per item (`flush_apart_when_memory_fails`).
//
// Shutdown: when `shutdown` is cancelled and the batcher is idle (shutdown wins over a ready
// item), the intake is closed: every later submission, and every submission waiting for room,
// fails with BatcherClosed; items already queued are still flushed and answered, a partial batch
// as soon as the intake is empty. A batch that is collecting or flushing when the token is
// cancelled completes normally first. The task also ends, after flushing, when every handle has
// been dropped. So `run` returns only once every accepted item has been answered.
//
// Threads: any number of threads submit through copies of the handle; `run`, the strategy and
// the flush run on the batcher's own thread only. A submitter that stops waiting does not
// withdraw its item; its reply is dropped.
#pragma once

#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/select.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace trelvon::batcher {

// The single failure of a submission: the batcher cannot take the item or will never answer it.
struct BatcherClosed {
  std::string debug() const { return "BatcherClosed"; }
  friend bool operator==(BatcherClosed, BatcherClosed) = default;
};

struct Settings {
  // The most items one batch holds; at least 1.
  std::size_t max = 256;
  // The longest a batch stays open after its first item was taken off the intake.
  std::chrono::milliseconds delay{5};
  // The most bytes one batch carries, whatever its count: one statement that writes them stays
  // well within its time limit, and the memory a batch holds is this bound, not `max` times the
  // largest item. An item larger than the bound goes alone.
  std::size_t max_bytes = default_max_bytes;

  // Room of the intake: four times `max`, saturating.
  std::size_t intake_capacity() const {
    const std::size_t m = std::max<std::size_t>(max, 1);
    return m > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max()
                                                           : 4 * m;
  }
};

template <typename In, typename Out>
struct Submission {
  In item;
  task_kit::OneshotSender<Out> reply;
};

template <typename In, typename Out>
class BatcherHandle {
 public:
  BatcherHandle() = default;  // a handle of no batcher: every submission fails
  explicit BatcherHandle(task_kit::Sender<Submission<In, Out>> tx) : tx_(std::move(tx)) {}

  // Puts the item on the intake (waiting while it is full) and waits for its reply.
  [[nodiscard]] tl::expected<Out, BatcherClosed> submit(In item) const {
    auto [reply_tx, reply_rx] = task_kit::oneshot<Out>();
    if (!tx_.send(Submission<In, Out>{std::move(item), std::move(reply_tx)})) {
      return tl::unexpected(BatcherClosed{});
    }
    auto reply = reply_rx.recv();
    if (!reply) return tl::unexpected(BatcherClosed{});
    return std::move(*reply);
  }

  // Puts every item on the intake in order (waiting while it is full), then waits for their
  // replies, so that they share batches as the items of many submitters do. One reply per item,
  // in item order; an item the intake refuses (closed), and every item after it, is answered
  // BatcherClosed without being submitted.
  [[nodiscard]] std::vector<tl::expected<Out, BatcherClosed>> submit_all(
      std::vector<In> items) const {
    std::vector<task_kit::OneshotReceiver<Out>> pending;
    pending.reserve(items.size());
    for (auto& item : items) {
      auto [reply_tx, reply_rx] = task_kit::oneshot<Out>();
      if (!tx_.send(Submission<In, Out>{std::move(item), std::move(reply_tx)})) break;
      pending.push_back(std::move(reply_rx));
    }
    std::vector<tl::expected<Out, BatcherClosed>> replies;
    replies.reserve(items.size());
    for (auto& reply_rx : pending) {
      auto reply = reply_rx.recv();
      if (reply) {
        replies.emplace_back(std::move(*reply));
      } else {
        replies.emplace_back(tl::unexpected(BatcherClosed{}));
      }
    }
    while (replies.size() < items.size()) replies.emplace_back(tl::unexpected(BatcherClosed{}));
    return replies;
  }

 private:
  task_kit::Sender<Submission<In, Out>> tx_;
};

template <typename In, typename Out>
struct Intake {
  BatcherHandle<In, Out> handle;
  task_kit::Receiver<Submission<In, Out>> receiver;
};

// The intake of one batcher, with room for 4 x `max` items. Its buffer grows with the items
// queued; nothing is reserved up front.
template <typename In, typename Out>
[[nodiscard]] Intake<In, Out> make_intake(const Settings& settings) {
  auto [tx, rx] = task_kit::bounded_queue<Submission<In, Out>>(settings.intake_capacity());
  return Intake<In, Out>{BatcherHandle<In, Out>(std::move(tx)), std::move(rx)};
}

namespace detail {
// Logs "flush must return exactly one output per input" with both counts and aborts.
[[noreturn]] void output_count_mismatch(std::size_t inputs, std::size_t outputs);
// Logs ERROR "memory ran out while a batch was flushed; its submitters are answered as by a
// closed batcher".
void batch_out_of_memory();
// Room reserved for a new batch: what one batch normally holds, never `max` blindly.
inline std::size_t initial_batch_room(std::size_t max) {
  return std::min<std::size_t>(max, 64);
}
}  // namespace detail

// What one flush answers when memory runs out: `flush` is called with every input of the batch
// (a span over them, left in place); when it throws std::bad_alloc (its statement could not be
// built, sent or read back), each input is flushed again alone, so that only an input whose own
// flush cannot be allocated fails, answered `out_of_memory(input)`. The flush must therefore
// leave its inputs as they were when it throws. Flush: `std::vector<Out>(std::span<In>)`;
// out_of_memory: `Out(const In&)`, which must not allocate much (its run ends with it).
template <typename In, typename Flush, typename OutOfMemory>
auto flush_apart_when_memory_fails(std::span<In> inputs, Flush&& flush, OutOfMemory&& out_of_memory)
    -> std::invoke_result_t<Flush&, std::span<In>> {
  using Outputs = std::invoke_result_t<Flush&, std::span<In>>;
  try {
    return flush(inputs);
  } catch (const std::bad_alloc&) {
    if (inputs.size() == 1) {
      Outputs alone;
      alone.push_back(out_of_memory(inputs.front()));
      return alone;
    }
  }
  Outputs outputs;
  outputs.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto one = flush_apart_when_memory_fails(inputs.subspan(i, 1), flush, out_of_memory);
    outputs.push_back(std::move(one.front()));
  }
  return outputs;
}

// Strategy: `prepare(std::vector<Submission<In, Out>>&&)` returns a pair of the flush inputs
// (non-empty) and the pending replies; `deliver(pending, std::vector<Out>&&)` answers every
// submitter. Flush: `std::vector<Out>(std::vector<FlushInput>&&)`. Weigh: `std::size_t(const
// In&)`, the bytes an item carries into its batch (what its statement sends and holds).
template <typename In, typename Out, typename Strategy, typename Flush, typename Weigh>
void run(task_kit::Receiver<Submission<In, Out>> intake, Settings settings, Strategy strategy,
         Flush flush, Weigh weigh, task_kit::CancellationToken shutdown,
         const task_kit::Clock& clock = task_kit::system_clock()) {
  using task_kit::Bias;
  using task_kit::Deadline;
  const std::size_t max = std::max<std::size_t>(settings.max, 1);
  bool draining = false;
  // An item taken off the intake that the last batch had no room for by its bytes: it opens
  // the next batch, without waiting on the intake.
  std::optional<Submission<In, Out>> carried;
  for (;;) {
    // Idle.
    std::vector<Submission<In, Out>> batch;
    ByteBudget budget(settings.max_bytes);
    bool ended = false;
    auto open_with = [&](Submission<In, Out>&& first) {
      batch.reserve(detail::initial_batch_room(max));
      budget.add(weigh(first.item));
      batch.push_back(std::move(first));
    };
    auto take_first = [&](tl::expected<Submission<In, Out>, task_kit::WaitError> r) {
      if (!r) {
        ended = true;
        return;
      }
      open_with(std::move(*r));
    };
    if (carried) {
      open_with(std::move(*carried));
      carried.reset();
    } else if (draining) {
      task_kit::select(Bias::fixed, Deadline::never(), clock,
                       task_kit::on_recv(intake, take_first));
    } else {
      task_kit::select(Bias::fixed, Deadline::never(), clock,
                       task_kit::on_cancelled(shutdown,
                                              [&] {
                                                intake.close();
                                                draining = true;
                                              }),
                       task_kit::on_recv(intake, take_first));
      if (draining) continue;
    }
    if (ended) break;

    // Collecting: until `max` items, the byte bound, the timer or the intake's end. The thread
    // sleeps until the batch could be full or the timer is due, not once per submission, and
    // then takes what arrived meanwhile (up to `max`, and up to the item the bytes have no room
    // for, which is carried to the next batch).
    const Deadline timer = Deadline::after(settings.delay, clock);
    bool intake_ended = false;
    for (;;) {
      while (batch.size() < max && !carried) {
        auto r = intake.try_recv();
        if (!r) {
          intake_ended = r.error().kind == task_kit::Failure::closed;
          break;
        }
        const std::size_t bytes = weigh(r->item);
        if (!budget.admits(bytes)) {
          carried = std::move(*r);
          break;
        }
        budget.add(bytes);
        batch.push_back(std::move(*r));
      }
      if (batch.size() >= max || carried || intake_ended || timer.passed(clock)) break;
      (void)intake.wait_len(max - batch.size(), timer, clock);
    }

    // Flush and deliver. Memory that runs out here and that the flush did not answer itself
    // (see `flush_apart_when_memory_fails`) ends this batch, not the batcher: its submitters
    // are answered as by a batcher that went away.
    try {
      auto [inputs, pending] = strategy.prepare(std::move(batch));
      const std::size_t n = inputs.size();
      std::vector<Out> outputs = flush(std::move(inputs));
      if (outputs.size() != n) detail::output_count_mismatch(n, outputs.size());
      strategy.deliver(std::move(pending), std::move(outputs));
    } catch (const std::bad_alloc&) {
      detail::batch_out_of_memory();
    }
    if (intake_ended && !carried) break;
  }
  intake.close();
}

}  // namespace trelvon::batcher
