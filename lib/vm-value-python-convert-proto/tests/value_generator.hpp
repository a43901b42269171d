// A fixed-seed generator of workflow values for the size and conversion tests.
#pragma once

#include "test_util.hpp"

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace trelvon::vm_value_python_convert_proto::test {

// Values of every kind, nested a few levels, where a container often takes an element made
// before (so payloads are shared, also across levels); texts and numbers at the lengths and
// magnitudes where protobuf's varints change width.
class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint64_t seed) : rng_(seed) {}

  ReadyValue next(int depth = 4) {
    // Picks 0 to 4 are the kinds without elements, and 5 to 8 are lists (twice as likely), dicts
    // and exceptions. At depth 0 only the first five can be drawn, which ends the recursion.
    const auto pick = below(depth > 0 ? 9 : 5);
    switch (pick) {
      case 0:
        return ReadyValue::from_int(any_int());
      case 1:
        return ReadyValue::from_float(static_cast<double>(any_int()) / 3.0);
      case 2:
        return ReadyValue::from_bool(below(2) == 1);
      case 3:
        return ReadyValue::from_string(text());
      case 4:
        return ReadyValue::none();
      default:
        break;
    }
    ReadyValue made;
    if (pick == 5 || pick == 6) {
      vm_value::List items;
      for (auto n = below(6); n > 0; --n) items.emplace_back(element(depth));
      made = ReadyValue::from_list(std::move(items));
    } else if (pick == 7) {
      Dict d;
      for (auto n = below(5); n > 0; --n) {
        d.insert_or_assign(below(4) == 0 ? std::string() : text(), element(depth));
      }
      made = ReadyValue::from_dict(std::move(d));
    } else {
      made = exception(below(3) == 0 ? std::string() : text(), element(depth));
    }
    // Only containers get here, since the simple kinds have returned above. Recording comes after
    // the elements are drawn, so a value can never contain itself.
    made_.push_back(made);
    return made;
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

  PromiseValue element(int depth) {
    // Once a container exists, one element in three reuses an earlier one whatever depth is left,
    // so the real nesting can go beyond the depth asked for.
    if (!made_.empty() && below(3) == 0) return PromiseValue{made_[below(made_.size())]};
    return PromiseValue{next(depth - 1)};
  }

  std::int64_t any_int() {
    // ZigZag doubles the magnitude, so the varint grows between 63 (126, one byte) and 64 (128,
    // two bytes), between -64 (127) and -65 (129), and between 8191 (16382) and 8192 (16384).
    static constexpr std::int64_t edges[] = {0,
                                             1,
                                             -1,
                                             63,
                                             64,
                                             -64,
                                             -65,
                                             8191,
                                             8192,
                                             std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min()};
    if (below(2) == 0) return edges[below(std::size(edges))];
    // The shift of 0 to 63 bits spreads the magnitudes over all widths. A plain 64-bit draw would
    // nearly always be huge, while a shift of 63 leaves 0 or -1.
    return static_cast<std::int64_t>(rng_()) >> below(64);
  }

  std::string text() {
    static constexpr std::size_t lengths[] = {0, 1, 15, 16, 127, 128, 300, 16383, 16384};
    std::string out(lengths[below(std::size(lengths))], 'a');
    for (auto& c : out) c = static_cast<char>('a' + below(26));
    return out;
  }

  std::mt19937_64 rng_;
  // Never cleared, so containers from one next() call can turn up inside the values of later calls
  // on the same generator.
  std::vector<ReadyValue> made_;
};

}  // namespace trelvon::vm_value_python_convert_proto::test
