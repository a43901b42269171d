#include "test_util.hpp"
#include "value_generator.hpp"

#include <trelvon/proto/python_value.pb.h>
#include <trelvon/vm_value_python_convert_proto/levels.hpp>
#include <trelvon/vm_value_python_convert_proto/value.hpp>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace trelvon::vm_value_python_convert_proto {
namespace {

using namespace test;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The levels of a built message: itself and the deepest message inside it.
std::size_t built_levels(const Message& m) {
  std::size_t inner = 0;
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < m.GetReflection()->FieldSize(m, f); ++k) {
        inner = std::max(inner, built_levels(m.GetReflection()->GetRepeatedMessage(m, f, k)));
      }
    } else {
      inner = std::max(inner, built_levels(m.GetReflection()->GetMessage(m, f)));
    }
  }
  return 1 + inner;
}

ReadyValue wrapped(ReadyValue v, int times, bool in_dicts) {
  for (int k = 0; k < times; ++k) {
    if (in_dicts) {
      Dict d;
      d.insert_or_assign("k", std::move(v));
      v = ReadyValue::from_dict(std::move(d));
    } else {
      vm_value::List items;
      items.emplace_back(std::move(v));
      v = ReadyValue::from_list(std::move(items));
    }
  }
  return v;
}

// Generated values, their parts often shared, against the depth of the message the converter
// builds: exact under the cap, `cap + 1` past it, whatever the cap.
TEST(MessageLevels, AreTheDepthOfTheBuiltMessage) {
  ValueGenerator generate(101);
  for (int i = 0; i < 400; ++i) {
    const ReadyValue v = generate.next(i % 9);
    SCOPED_TRACE(v.debug());
    const auto built = Converter{}.try_convert(v);
    ASSERT_TRUE(built);
    const std::size_t depth = built_levels(*built);
    for (const std::size_t cap :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, depth - 1, depth, std::size_t{100}}) {
      SCOPED_TRACE(cap);
      MessageLevels levels{cap};
      EXPECT_EQ(levels.value(v), std::min(depth, cap + 1));
      // Asked again, the memo answers the same.
      EXPECT_EQ(levels.value(v), std::min(depth, cap + 1));
    }
  }
}

TEST(MessageLevels, CountEachShape) {
  struct Case {
    const char* name;
    ReadyValue value;
    std::size_t levels;
  };
  Dict empty;
  const Case cases[] = {
      {"an int", i(1), 2},
      {"an empty list", ReadyValue::from_list({}), 2},
      {"an empty dict", ReadyValue::from_dict(empty), 2},
      {"a list of an int", wrapped(i(1), 1, false), 4},
      {"a dict of an int: its entry is a level", wrapped(i(1), 1, true), 5},
      {"an exception of an int",
       ReadyValue::from_exception({"E", PromiseValue{ReadyValue::from_int(1)}}), 4},
      {"a pending promise in a list",
       ReadyValue::from_list({PromiseValue::pending(PromiseStateId{3})}), 4},
      {"50 lists, the innermost empty", wrapped(ReadyValue::from_list({}), 49, false), 100},
      {"51 lists, the innermost empty", wrapped(ReadyValue::from_list({}), 50, false), 101},
      {"1000 lists stop at the cap", wrapped(ReadyValue::from_list({}), 999, false), 101},
      {"32 dicts around an empty list", wrapped(ReadyValue::from_list({}), 32, true), 98},
      {"33 dicts around an empty list", wrapped(ReadyValue::from_list({}), 33, true), 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLevels levels{100};
    EXPECT_EQ(levels.value(c.value), c.levels);
  }
}

// `v = [v, v]` 40 times holds 2^40 leaves expanded; the walk takes its 41 payloads once each (it
// would not end otherwise). One object's answers share what it found: the second value, holding
// the first twice more, costs only its own payload.
TEST(MessageLevels, FollowSharedPayloadsOnce) {
  ReadyValue v = ReadyValue::from_string("abcdefgh");
  for (int k = 0; k < 40; ++k) {
    vm_value::List pair;
    pair.emplace_back(v);
    pair.emplace_back(v);
    v = ReadyValue::from_list(std::move(pair));
  }
  MessageLevels levels{100};
  EXPECT_EQ(levels.value(v), 2 * 40 + 2);
  vm_value::List again;
  again.emplace_back(v);
  again.emplace_back(v);
  EXPECT_EQ(levels.value(ReadyValue::from_list(std::move(again))), 2 * 41 + 2);
  // Past the cap, the walk stops on the first path that goes too deep.
  MessageLevels shallow{50};
  EXPECT_EQ(shallow.value(v), 51u);
}

}  // namespace
}  // namespace trelvon::vm_value_python_convert_proto
