#include <trelvon/decode_test_support/expect_decoded.hpp>
#include <trelvon/msgpack/hex.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/vm_value/value.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace trelvon::vm_value {
namespace {

using decode_test_support::expect_decoded;

using msgpack::from_hex;
using msgpack::to_hex;

ReadyValue i(std::int64_t v) {
  return ReadyValue::from_int(v);
}
ReadyValue s(std::string v) {
  return ReadyValue::from_string(std::move(v));
}
PromiseValue pending(std::uint64_t id) {
  return PromiseValue::pending(PromiseStateId{id});
}
ReadyValue list(std::vector<PromiseValue> items) {
  return ReadyValue::from_list(std::move(items));
}
ReadyValue dict(std::vector<std::pair<std::string, PromiseValue>> entries) {
  Dict d;
  for (auto& [k, v] : entries) d.insert_or_assign(k, std::move(v));
  return ReadyValue::from_dict(std::move(d));
}

TEST(ReadyValue, CompactRepresentation) {
  EXPECT_EQ(sizeof(ReadyValue), 40u);
  EXPECT_EQ(sizeof(PromiseValue), 40u);
}

TEST(ReadyValue, StoredForms) {
  struct Case {
    ReadyValue value;
    std::string_view bytes;
    std::string_view debug;
  };
  const Case cases[] = {
      {i(42), "81 a3 49 6e 74 2a", "Int(42)"},
      {i(-200), "81 a3 49 6e 74 d1 ff 38", "Int(-200)"},
      {i(std::numeric_limits<std::int64_t>::max()), "81 a3 49 6e 74 cf 7f ff ff ff ff ff ff ff",
       "Int(9223372036854775807)"},
      {ReadyValue::from_float(2.5), "81 a5 46 6c 6f 61 74 cb 40 04 00 00 00 00 00 00",
       "Float(2.5)"},
      {ReadyValue::from_float(1.0), "81 a5 46 6c 6f 61 74 cb 3f f0 00 00 00 00 00 00",
       "Float(1.0)"},
      {ReadyValue::from_bool(false), "81 a4 42 6f 6f 6c c2", "Bool(false)"},
      {s("hi"), "81 a6 53 74 72 69 6e 67 a2 68 69", R"(String("hi"))"},
      {ReadyValue::none(), "a4 4e 6f 6e 65", "None"},
      {list({PromiseValue{i(1)}, pending(3)}),
       "81 a4 4c 69 73 74 92 81 a5 52 65 61 64 79 81 a3 49 6e 74 01 81 a7 50 65 6e 64 69 6e 67 03",
       "List([Ready(Int(1)), Pending(PromiseStateId(3))])"},
      {dict({{"k", PromiseValue{ReadyValue::none()}}}),
       "81 a4 44 69 63 74 81 a1 6b 81 a5 52 65 61 64 79 a4 4e 6f 6e 65",
       R"(Dict({"k": Ready(None)}))"},
      {ReadyValue::from_exception(Exception{"TypeError", pending(200)}),
       "81 a9 45 78 63 65 70 74 69 6f 6e 92 a9 54 79 70 65 45 72 72 6f 72 81 a7 50 65 6e 64 69 6e "
       "67 cc c8",
       R"(Exception(Exception { type_id: "TypeError", details: Pending(PromiseStateId(200)) }))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_hex(msgpack::encode(c.value)), c.bytes);
    auto back = msgpack::decode<ReadyValue>(from_hex(c.bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(c.value.debug(), c.debug);
  }
}

TEST(ReadyValue, Equality) {
  struct Case {
    std::string_view what;
    ReadyValue a;
    ReadyValue b;
    bool equal;
  };
  const Case cases[] = {
      {"int vs float", i(1), ReadyValue::from_float(1.0), false},
      {"bool vs int", ReadyValue::from_bool(true), i(1), false},
      {"zero signs", ReadyValue::from_float(0.0), ReadyValue::from_float(-0.0), true},
      {"none", ReadyValue::none(), ReadyValue::none(), true},
      {"strings", s("a"), s("a"), true},
      {"dict order", dict({{"x", i(1)}, {"y", i(2)}}), dict({{"y", i(2)}, {"x", i(1)}}), true},
      {"dict values", dict({{"x", i(1)}}), dict({{"x", i(2)}}), false},
      {"dict keys", dict({{"x", i(1)}}), dict({{"y", i(1)}}), false},
      {"same pending", list({pending(7)}), list({pending(7)}), true},
      {"other pending", list({pending(7)}), list({pending(8)}), false},
      {"pending vs ready", list({pending(7)}), list({PromiseValue{i(7)}}), false},
      {"list lengths", list({PromiseValue{i(1)}}), list({}), false},
      {"exceptions", ReadyValue::from_exception(Exception{"E", PromiseValue{i(1)}}),
       ReadyValue::from_exception(Exception{"E", PromiseValue{i(1)}}), true},
      {"exception types", ReadyValue::from_exception(Exception{"E", PromiseValue{i(1)}}),
       ReadyValue::from_exception(Exception{"F", PromiseValue{i(1)}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // Each dict keeps its own order when written.
  EXPECT_NE(msgpack::encode(dict({{"x", i(1)}, {"y", i(2)}})),
            msgpack::encode(dict({{"y", i(2)}, {"x", i(1)}})));
}

TEST(ReadyValue, ReadingAlternativesAndErrors) {
  struct Case {
    std::string_view bytes;
    std::optional<ReadyValue> value;
    std::string_view error;
  };
  const Case cases[] = {
      {"81 a4 4e 6f 6e 65 c0", ReadyValue::none(), ""},
      {"04", ReadyValue::none(), ""},
      {"81 00 cc 2a", i(42), ""},
      {"81 c4 03 49 6e 74 2a", i(42), ""},
      {"81 a5 46 6c 6f 61 74 03", ReadyValue::from_float(3.0), ""},
      {"81 a5 46 6c 6f 61 74 ca 40 20 00 00", ReadyValue::from_float(2.5), ""},
      {"81 a6 53 74 72 69 6e 67 c4 02 68 69", s("hi"), ""},
      {"81 a9 45 78 63 65 70 74 69 6f 6e 82 a7 64 65 74 61 69 6c 73 81 00 04 a7 74 79 70 65 5f 69 "
       "64 a1 45",
       ReadyValue::from_exception(Exception{"E", PromiseValue{ReadyValue::none()}}), ""},
      {"81 a4 44 69 63 74 83 a1 61 81 00 81 00 01 a1 62 81 00 81 00 02 a1 61 81 00 81 00 03",
       dict({{"a", i(3)}, {"b", i(2)}}), ""},
      {"81 a4 4e 6f 6e 65 00", {}, "wrong msgpack marker FixPos(0)"},
      {"a3 49 6e 74", {}, "invalid type: unit variant, expected newtype variant"},
      {"81 a5 46 6c 6f 61 74 cb 7f f8 00 00 00 00 00 00", {}, "Number is NaN"},
      {"81 a5 46 6c 6f 61 74 cb 7f f0 00 00 00 00 00 00", {}, "Number is infinite"},
      {"81 a5 46 6c 6f 61 74 cb ff f0 00 00 00 00 00 00", {}, "Number is infinite"},
      {"81 a3 49 6e 74 cf 80 00 00 00 00 00 00 00",
       {},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"82 a3 49 6e 74 01 a4 42 6f 6f 6c c3", {}, "array had incorrect length, expected 2"},
      {"81 a9 45 78 74 65 6e 73 69 6f 6e a1 78", {}, "unknown variant `x`, there are no variants"},
      {"81 08 81 00 c0", {}, "invalid value: integer `0`, expected variant index 0 <= i < 0"},
      {"81 09 00", {}, "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"81 a3 69 6e 74 00",
       {},
       "unknown variant `int`, expected one of `Int`, `Float`, `Bool`, `String`, `None`, `List`, "
       "`Dict`, `Exception`, `Extension`"},
      {"81 a4 42 6f 6f 6c 01", {}, "invalid type: integer `1`, expected a boolean"},
      {"81 a4 4c 69 73 74 c4 01 05", {}, "invalid type: integer `5`, expected enum PromiseValue"},
      {"81 a4 4c 69 73 74 91 81 02 00",
       {},
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"81 a4 44 69 63 74 81 01 81 00 04", {}, "invalid type: integer `1`, expected a string"},
      {"81 a4 44 69 63 74 c0", {}, "invalid type: unit value, expected a map"},
      {"81 a9 45 78 63 65 70 74 69 6f 6e 91 a1 45",
       {},
       "invalid length 1, expected struct Exception with 2 elements"},
      {"81 a9 45 78 63 65 70 74 69 6f 6e 83 a7 74 79 70 65 5f 69 64 a1 45 a7 74 79 70 65 5f 69 64 "
       "a1 46 a7 64 65 74 61 69 6c 73 81 00 04",
       {},
       "duplicate field `type_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    expect_decoded(msgpack::decode<ReadyValue>(from_hex(c.bytes)), c.value, c.error);
  }
  // The duplicate key keeps its first position with the later element.
  auto d = msgpack::decode<ReadyValue>(from_hex(
      "81 a4 44 69 63 74 83 a1 61 81 00 81 00 01 a1 62 81 00 81 00 02 a1 61 81 00 81 00 03"));
  ASSERT_EQ(d->as_dict().entries().size(), 2u);
  EXPECT_EQ(d->as_dict().entries()[0].key, "a");
  EXPECT_EQ(d->as_dict().entries()[0].value, PromiseValue{i(3)});
  // A list of ready values given as binary data: each byte is refused as a value.
  auto args = msgpack::decode<std::vector<ReadyValue>>(from_hex("c4 01 05"));
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message(), "invalid type: integer `5`, expected enum ReadyValue");
  // Exception with ReadyValue details, as in outcomes: no PromiseValue wrapper.
  using OutcomeException = vm_runtime_exception::Exception<ReadyValue>;
  const OutcomeException e{"ValueError", i(7)};
  EXPECT_EQ(to_hex(msgpack::encode(e)), "92 aa 56 61 6c 75 65 45 72 72 6f 72 81 a3 49 6e 74 07");
  EXPECT_EQ(msgpack::decode<OutcomeException>(msgpack::encode(e)).value(), e);
}

TEST(Dict, InsertionOrderAndIndex) {
  Dict d;
  for (int k = 0; k < 1000; ++k) d.insert_or_assign(fmt::format("key{}", 999 - k), i(k));
  d.insert_or_assign("key500", s("replaced"));
  ASSERT_EQ(d.size(), 1000u);
  EXPECT_EQ(d.entries()[0].key, "key999");
  EXPECT_EQ(d.entries()[499].key, "key500");
  EXPECT_EQ(d.entries()[499].value, PromiseValue{s("replaced")});
  for (int k = 0; k < 1000; ++k) {
    const auto* v = d.find(fmt::format("key{}", k));
    ASSERT_NE(v, nullptr) << k;
  }
  EXPECT_EQ(d.find("missing"), nullptr);
  // A copy is independent and keeps a working index.
  Dict copy = d;
  copy.insert_or_assign("key0", s("changed"));
  copy.insert_or_assign("new", i(1));
  EXPECT_EQ(*d.find("key0"), PromiseValue{i(999)});
  EXPECT_EQ(*copy.find("key0"), PromiseValue{s("changed")});
  EXPECT_EQ(copy.find("new")->ready().as_int(), 1);
  EXPECT_FALSE(copy == d);
  // Equality ignores order, also with the index.
  Dict reversed;
  for (auto it = d.entries().rbegin(); it != d.entries().rend(); ++it) {
    reversed.insert_or_assign(it->key, it->value);
  }
  EXPECT_TRUE(reversed == d);
}

TEST(ReadyValue, CopiesShareUntilOneChanges) {
  const ReadyValue original =
      list({PromiseValue{dict({{"k", PromiseValue{s("v")}}})},
            PromiseValue{ReadyValue::from_exception(Exception{"E", pending(1)})}});
  const std::string bytes = to_hex(msgpack::encode(original));
  ReadyValue copy = original.clone();
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.payload_identity(), original.payload_identity());
  EXPECT_TRUE(copy.shares_payload());
  // A change at any depth is the copy's alone: each level it passes is copied first.
  copy.mutable_list()[0].ready().mutable_dict().insert_or_assign("k", i(1));
  copy.mutable_list()[1].ready().mutable_exception().type_id = "F";
  EXPECT_NE(copy.payload_identity(), original.payload_identity());
  EXPECT_FALSE(original.shares_payload());
  EXPECT_EQ(to_hex(msgpack::encode(original)), bytes);
  EXPECT_EQ(original.as_list()[0].ready().as_dict().find("k")->ready().as_string(), "v");
  EXPECT_EQ(original.as_list()[1].ready().as_exception().type_id, "E");
  EXPECT_FALSE(copy == original);
  // What the change did not pass through is still shared: the first entry's string.
  ReadyValue a = s(std::string(1000, 'a'));
  ReadyValue b = list({PromiseValue{a}, PromiseValue{a}});
  ReadyValue c = b;
  c.mutable_list().push_back(PromiseValue{i(1)});
  EXPECT_EQ(c.as_list()[0].ready().payload_identity(), a.payload_identity());
  EXPECT_EQ(b.as_list().size(), 2u);
  // A string assigned in place is copied first when shared.
  ReadyValue t = a;
  t.assign_string("short");
  EXPECT_EQ(a.as_string(), std::string(1000, 'a'));
  EXPECT_EQ(t.as_string(), "short");
  // A moved-from value stays readable and changeable.
  ReadyValue from = s("x");
  ReadyValue to = std::move(from);
  ReadyValue from_list = list({PromiseValue{i(1)}});
  ReadyValue to_list = std::move(from_list);
  EXPECT_TRUE(from.as_string().empty());  // NOLINT(bugprone-use-after-move): read on purpose
  from.mutable_string() += "y";           // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(from.as_string(), "y");
  EXPECT_TRUE(from_list.as_list().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to_list.as_list().size(), 1u);
}

// What a value holds, counted as its stored form writes it, fresh and after changes.
std::uint64_t walked_bytes(const PromiseValue& v);
std::uint64_t walked_bytes(const ReadyValue& v) {
  switch (v.kind()) {
    case ReadyValue::Kind::String:
      return v.as_string().size();
    case ReadyValue::Kind::List: {
      std::uint64_t n = 0;
      for (const auto& e : v.as_list()) n += walked_bytes(e);
      return n;
    }
    case ReadyValue::Kind::Dict: {
      std::uint64_t n = 0;
      for (const auto& e : v.as_dict().entries()) n += e.key.size() + walked_bytes(e.value);
      return n;
    }
    case ReadyValue::Kind::Exception:
      return v.as_exception().type_id.size() + walked_bytes(v.as_exception().details);
    default:
      return 0;
  }
}
std::uint64_t walked_bytes(const PromiseValue& v) {
  return value_slot_bytes + (v.is_ready() ? walked_bytes(v.ready()) : 0);
}

// Registers of shared values, changed in place through the mutable accessors in generated
// orders, against a model whose every value is a deep copy of its own (read back from its stored
// form, so that it shares nothing): after each operation every register equals its model, is
// written the same, and measures what a walk finds.
TEST(ReadyValue, GeneratedChangesToSharedValuesMatchDeepCopies) {
  std::mt19937_64 rng(20261217);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto deep = [](const ReadyValue& v) { return *msgpack::decode<ReadyValue>(msgpack::encode(v)); };
  constexpr std::size_t regs = 6;
  std::vector<ReadyValue> shared(regs);
  std::vector<ReadyValue> model(regs);
  for (std::size_t k = 0; k < regs; ++k) {
    shared[k] = k % 2 ? s(std::string(k, 'a')) : list({PromiseValue{i(std::int64_t(k))}});
    model[k] = deep(shared[k]);
  }
  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    const std::size_t a = pick(regs);
    const std::size_t b = pick(regs);
    switch (pick(8)) {
      case 0:  // a copy
        shared[a] = shared[b];
        model[a] = deep(model[b]);
        break;
      case 1:  // a list of both, nesting shared payloads
        if (shared[a].depth() < 20 && shared[b].depth() < 20) {
          shared[a] = list({PromiseValue{shared[a]}, PromiseValue{shared[b]}});
          model[a] = list({PromiseValue{deep(model[a])}, PromiseValue{deep(model[b])}});
        }
        break;
      case 2:  // an append in place
        if (shared[a].is_list() && shared[b].depth() < 20) {
          // The item is taken first: `b` may be `a`, and a copy taken after `mutable_list` would
          // share the list being changed (the interpreter never appends a register to itself in
          // place).
          PromiseValue item{shared[b]};
          shared[a].mutable_list().push_back(std::move(item));
          PromiseValue model_item{deep(model[b])};
          model[a].mutable_list().push_back(std::move(model_item));
        }
        break;
      case 3:  // a string grown in place
        if (shared[a].is_string() && shared[a].as_string().size() < 200) {
          shared[a].mutable_string() += char('a' + pick(26));
          model[a].mutable_string() += shared[a].as_string().back();
        }
        break;
      case 4:  // a change inside an entry, two levels down
        if (shared[a].is_list() && !shared[a].as_list().empty()) {
          const std::size_t at = pick(shared[a].as_list().size());
          auto& e = shared[a].mutable_list()[at];
          auto& m = model[a].mutable_list()[at];
          if (e.is_ready() && e.ready().is_string()) {
            e.ready().mutable_string() += 'z';
            m.ready().mutable_string() += 'z';
          } else if (e.is_ready() && e.ready().is_list()) {
            e.ready().mutable_list().push_back(PromiseValue{i(step)});
            m.ready().mutable_list().push_back(PromiseValue{i(step)});
          } else {
            e = PromiseValue{i(step)};
            m = PromiseValue{i(step)};
          }
        }
        break;
      case 5:  // a dict of both, then a key replaced in place
        shared[a] = dict({{"x", PromiseValue{shared[a]}}, {"y", PromiseValue{shared[b]}}});
        model[a] = dict({{"x", PromiseValue{deep(model[a])}}, {"y", PromiseValue{deep(model[b])}}});
        if (pick(2)) {
          shared[a].mutable_dict().insert_or_assign("x", PromiseValue{s("new")});
          model[a].mutable_dict().insert_or_assign("x", PromiseValue{s("new")});
        }
        break;
      case 6:  // a string assigned in place
        shared[a].assign_string("v" + std::to_string(step));
        model[a].assign_string("v" + std::to_string(step));
        break;
      default:  // a value started afresh, to keep them small
        if (shared[a].held_bytes() > 100'000) {
          shared[a] = s("fresh");
          model[a] = s("fresh");
        }
        break;
    }
    for (std::size_t k = 0; k < regs; ++k) {
      ASSERT_EQ(shared[k], model[k]) << k;
      ASSERT_EQ(msgpack::encode(shared[k]), msgpack::encode(model[k])) << k;
      ASSERT_EQ(shared[k].held_bytes() + value_slot_bytes, walked_bytes(PromiseValue{model[k]}))
          << k;
      ASSERT_EQ(shared[k].depth(), deep(model[k]).depth()) << k;
    }
  }
}

// Copies of one value on two threads at once: counts stay right (the sanitizer builds check the
// count's atomicity), and each thread's changes are its own.
TEST(ReadyValue, CopiesOfOneValueOnTwoThreads) {
  const ReadyValue original = list({PromiseValue{s(std::string(100, 'a'))}, PromiseValue{i(1)}});
  auto work = [&original](int tag) {
    for (int k = 0; k < 20000; ++k) {
      ReadyValue copy = original;
      ReadyValue inner = copy.as_list()[0].ready();
      copy.mutable_list().push_back(PromiseValue{i(tag)});
      inner.mutable_string() += 'b';
      if (copy.as_list().size() != 3 || inner.as_string().size() != 101) std::abort();
    }
  };
  auto other = task_kit::Thread::spawn({"copies", 256 << 10}, [&] { work(1); });
  ASSERT_TRUE(other);
  work(2);
  other->join();
  EXPECT_EQ(original.as_list().size(), 2u);
  EXPECT_EQ(original.as_list()[0].ready().as_string(), std::string(100, 'a'));
  EXPECT_FALSE(original.shares_payload());
  EXPECT_FALSE(original.as_list()[0].ready().shares_payload());
}

// Payload blocks are kept by the thread that frees them for its next payloads: values made on a
// thread that has ended (its kept blocks given back), more of them than a thread keeps, are
// dropped on another one, whose next values reuse those blocks and hold what they were made with
// (the sanitizer build reports a block lost or used after it was given back).
TEST(ReadyValue, PayloadBlocksOutliveTheThreadThatMadeThem) {
  std::vector<ReadyValue> made;
  auto maker = task_kit::Thread::spawn({"maker", 256 << 10}, [&made] {
    for (int k = 0; k < 300; ++k) {
      // Dropped on this thread: kept for the lists after it.
      ReadyValue scratch = list({PromiseValue{i(k)}});
      made.push_back(list({PromiseValue{i(k)}, PromiseValue{s(std::string(40, 'a'))}}));
      made.push_back(dict({{"k", PromiseValue{i(k)}}}));
    }
  });
  ASSERT_TRUE(maker);
  maker->join();
  ASSERT_EQ(made.size(), 600u);
  for (std::size_t k = 0; k < made.size(); k += 2) {
    EXPECT_EQ(made[k].as_list()[0].ready().as_int(), static_cast<std::int64_t>(k / 2));
    EXPECT_EQ(made[k + 1].as_dict().find("k")->ready().as_int(), static_cast<std::int64_t>(k / 2));
  }
  made.clear();
  std::vector<ReadyValue> again;
  for (int k = 0; k < 300; ++k) {
    again.push_back(list({PromiseValue{i(-k)}}));
    again.push_back(s(std::string(20 + k % 7, 'b')));
  }
  for (int k = 0; k < 300; ++k) {
    EXPECT_EQ(again[2 * k].as_list().size(), 1u);
    EXPECT_EQ(again[2 * k].as_list()[0].ready().as_int(), -k);
    EXPECT_EQ(again[2 * k + 1].as_string(), std::string(20 + k % 7, 'b'));
  }
}

// Values of kinds that own storage are destroyed through the variant and the others are not, and
// an Int is assigned with a store: every copy, move and assignment from each kind over each kind
// must give an equal value and leave the source as it was (copies) or destructible (moves); the
// sanitizer build reports storage a kind leaves behind.
TEST(ReadyValue, CopiesMovesAndAssignmentsBetweenEveryKind) {
  struct Case {
    std::string kind;
    PromiseValue value;
  };
  const std::string long_text(100, 'x');
  const Case cases[] = {
      {"Int", PromiseValue{i(-7)}},
      {"Float", PromiseValue{ReadyValue::from_float(2.5)}},
      {"Bool", PromiseValue{ReadyValue::from_bool(true)}},
      {"String", PromiseValue{s(long_text)}},
      {"None", PromiseValue{ReadyValue::none()}},
      {"List", PromiseValue{list({PromiseValue{s(long_text)}, pending(2)})}},
      {"Dict", PromiseValue{dict({{long_text, PromiseValue{i(1)}}})}},
      {"Exception", PromiseValue{ReadyValue::from_exception(Exception{long_text, pending(3)})}},
      {"Pending", pending(4)},
  };
  for (const auto& from : cases) {
    {
      SCOPED_TRACE(from.kind + " constructed");
      PromiseValue copy = from.value;
      EXPECT_EQ(copy, from.value);
      PromiseValue moved = std::move(copy);
      EXPECT_EQ(moved, from.value);
    }
    for (const auto& to : cases) {
      SCOPED_TRACE(from.kind + " over " + to.kind);
      PromiseValue copied = to.value;
      copied = from.value;
      EXPECT_EQ(copied, from.value);
      PromiseValue source = from.value;
      PromiseValue moved = to.value;
      moved = std::move(source);
      EXPECT_EQ(moved, from.value);
      source = to.value;  // NOLINT(bugprone-use-after-move): a moved value takes a new one
      EXPECT_EQ(source, to.value);
    }
  }
}

TEST(ReadyValue, FromConst) {
  using vm_compiler_for_ast_old_const_value::ConstNone;
  using vm_compiler_for_ast_old_const_value::ConstValue;
  EXPECT_EQ(ReadyValue::from_const(ConstValue{std::int64_t{5}}), i(5));
  EXPECT_EQ(ReadyValue::from_const(ConstValue{2.5}), ReadyValue::from_float(2.5));
  EXPECT_EQ(ReadyValue::from_const(ConstValue{true}), ReadyValue::from_bool(true));
  EXPECT_EQ(ReadyValue::from_const(ConstValue{std::string{"x"}}), s("x"));
  EXPECT_EQ(ReadyValue::from_const(ConstValue{ConstNone{}}), ReadyValue::none());
}

// Lists nested `depth` deep, each list holding the next as its only ready element.
ReadyValue nested(std::size_t depth) {
  ReadyValue v = list({});
  for (std::size_t k = 1; k < depth; ++k) v = list({PromiseValue{std::move(v)}});
  return v;
}

TEST(ReadyValue, NestingLimit) {
  // Every List array takes one level; the one-entry maps of Ready and List take none. The
  // writer refuses what the reader would refuse, so the deeper blob is made by hand.
  for (const std::size_t depth : {1023u, 1024u}) {
    SCOPED_TRACE(depth);
    msgpack::Bytes blob;
    msgpack::Writer w{blob};
    msgpack::write(w, nested(depth));
    EXPECT_EQ(w.error().has_value(), depth == 1024);
    if (depth == 1024) {
      blob = msgpack::encode(nested(1023));
      const msgpack::Bytes outer{0x81, 0xa4, 'L', 'i', 's', 't', 0x91,
                                 0x81, 0xa5, 'R', 'e', 'a', 'd', 'y'};
      blob.insert(blob.begin(), outer.begin(), outer.end());
    }
    auto r = msgpack::decode<ReadyValue>(blob);
    if (depth == 1023) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, nested(depth));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "depth limit exceeded");
    }
  }
}

// The deepest value the nesting budget admits decodes on a thread with the documented stack.
TEST(ReadyValue, DeepestValueFitsTheDecodeStack) {
  const msgpack::Bytes blob = msgpack::encode(nested(1023));
  std::size_t stack = msgpack::min_decode_stack_bytes;
#if defined(__SANITIZE_ADDRESS__)
  stack *= 4;
#endif
  bool decoded = false;
  auto thread = task_kit::Thread::spawn({"decode", stack}, [&] {
    auto r = msgpack::decode<ReadyValue>(blob);
    decoded = r.has_value();
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(decoded);
}

TEST(ReadyValue, TruncatedBlobsFail) {
  const auto blob = msgpack::encode(
      dict({{"a", PromiseValue{list({PromiseValue{i(300)}, pending(2), PromiseValue{s("xyz")}})}},
            {"b", PromiseValue{ReadyValue::from_float(0.5)}}}));
  for (std::size_t n = 0; n < blob.size(); ++n) {
    auto r = msgpack::decode<ReadyValue>(std::span(blob.data(), n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), msgpack::DecodeErrorKind::end_of_input) << n;
  }
}

}  // namespace
}  // namespace trelvon::vm_value
