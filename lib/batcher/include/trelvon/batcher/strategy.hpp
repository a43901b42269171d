// Batch strategies: how a batch becomes the inputs of one flush and how the outputs go back.
//
//   WriteStrategy<In, Out>{}                                     // one input per item
//   DeduplicatingWriteStrategy<In, Out, KeyFn, NewestWins<In, Out>>{key_of, {}}
//
// `WriteStrategy` flushes every item and answers the submitters in batch order.
//
// `DeduplicatingWriteStrategy` flushes one input per key (in order of each key's first
// appearance). When an item arrives whose key is already held, the resolver's
// `resolve_conflict(incoming, incoming_reply, stored, stored_primary, position, duplicates)`
// must leave one item at the position and one primary reply sender, and append every other
// sender to `duplicates` with a kind and the position; the item it does not keep is dropped.
// `deliver` answers the duplicates first (the resolver's `duplicate_reply(kind, primary
// output)`), in the order they were appended, then the primaries in input order.
//
// A sender whose submitter stopped waiting is skipped silently. Strategies run on the batcher's
// own thread only.
#pragma once

#include <trelvon/batcher/batcher.hpp>

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace trelvon::batcher {

template <typename In, typename Out>
class WriteStrategy {
 public:
  using Pending = std::vector<task_kit::OneshotSender<Out>>;

  std::pair<std::vector<In>, Pending> prepare(std::vector<Submission<In, Out>>&& batch) {
    std::vector<In> inputs;
    Pending replies;
    inputs.reserve(batch.size());
    replies.reserve(batch.size());
    for (auto& s : batch) {
      inputs.push_back(std::move(s.item));
      replies.push_back(std::move(s.reply));
    }
    return {std::move(inputs), std::move(replies)};
  }

  void deliver(Pending&& replies, std::vector<Out>&& outputs) {
    for (std::size_t i = 0; i < replies.size(); ++i) (void)replies[i].send(std::move(outputs[i]));
  }
};

template <typename Out, typename Kind>
struct Duplicate {
  task_kit::OneshotSender<Out> reply;
  Kind kind;
  std::size_t position = 0;
};

// The incoming item replaces the stored one and its sender becomes the primary; the previous
// primary becomes a duplicate that receives a copy of the output.
template <typename In, typename Out>
struct NewestWins {
  struct DuplicateKind {};

  void resolve_conflict(In&& incoming, task_kit::OneshotSender<Out>&& incoming_reply, In& stored,
                        task_kit::OneshotSender<Out>& stored_primary, std::size_t position,
                        std::vector<Duplicate<Out, DuplicateKind>>& duplicates) {
    stored = std::move(incoming);
    duplicates.push_back({std::move(stored_primary), DuplicateKind{}, position});
    stored_primary = std::move(incoming_reply);
  }
  Out duplicate_reply(const DuplicateKind&, const Out& primary) { return primary; }
};

template <typename In, typename Out, typename KeyFn, typename Resolver>
class DeduplicatingWriteStrategy {
 public:
  using Kind = typename Resolver::DuplicateKind;
  using Key = std::decay_t<std::invoke_result_t<KeyFn&, const In&>>;
  struct Pending {
    std::vector<task_kit::OneshotSender<Out>> primaries;
    std::vector<Duplicate<Out, Kind>> duplicates;
  };

  DeduplicatingWriteStrategy(KeyFn key_fn, Resolver resolver)
      : key_fn_(std::move(key_fn)), resolver_(std::move(resolver)) {}

  std::pair<std::vector<In>, Pending> prepare(std::vector<Submission<In, Out>>&& batch) {
    std::unordered_map<Key, std::size_t> positions;
    std::vector<In> inputs;
    Pending pending;
    inputs.reserve(batch.size());
    pending.primaries.reserve(batch.size());
    for (auto& s : batch) {
      Key key = key_fn_(s.item);
      auto [it, inserted] = positions.try_emplace(std::move(key), inputs.size());
      if (inserted) {
        inputs.push_back(std::move(s.item));
        pending.primaries.push_back(std::move(s.reply));
        continue;
      }
      const std::size_t p = it->second;
      resolver_.resolve_conflict(std::move(s.item), std::move(s.reply), inputs[p],
                                 pending.primaries[p], p, pending.duplicates);
    }
    return {std::move(inputs), std::move(pending)};
  }

  void deliver(Pending&& pending, std::vector<Out>&& outputs) {
    for (auto& d : pending.duplicates) {
      (void)d.reply.send(resolver_.duplicate_reply(d.kind, outputs[d.position]));
    }
    for (std::size_t i = 0; i < pending.primaries.size(); ++i) {
      (void)pending.primaries[i].send(std::move(outputs[i]));
    }
  }

 private:
  KeyFn key_fn_;
  Resolver resolver_;
};

}  // namespace trelvon::batcher
