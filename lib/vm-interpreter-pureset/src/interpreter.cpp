#include <trelvon/vm_interpreter_pureset/interpreter.hpp>

#include <trelvon/vm_runtime_core/run_limits.hpp>
#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace trelvon::vm_interpreter_pureset {

namespace {

using vm_interpreter_utils::read_register;
using vm_interpreter_utils::RegisterOutOfRangeError;
using vm_runtime_core::Frame;
using vm_runtime_core::PromiseValue;
using vm_runtime_core::ReadyValue;
using vm_runtime_core::Registers;

using Result = tl::expected<void, Error>;

const ReadyValue* ready(const PromiseValue& v) {
  return v.is_ready() ? &v.ready() : nullptr;
}

tl::unexpected<Error> oor(const Registers& regs, RegisterId id) {
  return tl::unexpected(Error{vm_interpreter_utils::out_of_range(regs, id)});
}

// Writes a result; the destination was range-checked before the instruction did anything.
void write(Frame& frame, RegisterId dst, PromiseValue value) {
  *frame.regs.get_mut(dst) = std::move(value);
}

void write(Frame& frame, RegisterId dst, ReadyValue value) {
  auto& slot = *frame.regs.get_mut(dst);
  if (slot.has_value() && slot->is_ready()) {
    slot->ready() = std::move(value);
    return;
  }
  slot = PromiseValue(std::move(value));
}

using vm_runtime_core::Bound;
using vm_runtime_core::BoundError;
using vm_runtime_core::RunLimits;

// The bound a concatenation of two Strings or two Lists of these sizes breaks, if any.
std::optional<BoundError> concat_bound(const ReadyValue& a, const ReadyValue& b,
                                       const RunLimits& limits) {
  if (a.is_string() && b.is_string()) {
    const std::uint64_t n = a.as_string().size() + b.as_string().size();
    if (n > limits.max_string_bytes)
      return BoundError{Bound::StringBytes, n, limits.max_string_bytes};
  } else if (a.is_list() && b.is_list()) {
    const std::uint64_t n = a.as_list().size() + b.as_list().size();
    if (n > limits.max_collection_entries) {
      return BoundError{Bound::CollectionEntries, n, limits.max_collection_entries, "list"};
    }
  }
  return std::nullopt;
}

std::optional<BoundError> entries_bound(std::uint64_t n, const RunLimits& limits,
                                        std::string_view what) {
  if (n > limits.max_collection_entries) {
    return BoundError{Bound::CollectionEntries, n, limits.max_collection_entries, what};
  }
  return std::nullopt;
}

using vm_value::value_slot_bytes;

// The bound a value of this size (beyond its slot, every part counted as often as it occurs)
// would break alone: the state bound, which no value may hold alone.
std::optional<BoundError> size_bound(std::uint64_t held, const RunLimits& limits) {
  if (held > limits.max_state_bytes) {
    return BoundError{Bound::StateBytes, held, limits.max_state_bytes};
  }
  return std::nullopt;
}

std::uint64_t sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// `dst = dst + b` on two Strings or two Lists, appending to the destination's own value: its old
// value is overwritten by the result, so building a new one would only copy it (when no other
// value shares it; otherwise it is copied first, as a new one would be). A result over the value
// bounds raises instead, changing nothing. False (nothing changed) for every other case, which
// the general path handles.
bool add_in_place(Frame& frame, const vm_instructions_pureset::Binary& i, const RunLimits& limits,
                  std::uint64_t& built) {
  Registers& regs = frame.regs;
  if (i.kind != BinaryOpKind::Add || i.op.dst != i.op.a || i.op.a == i.op.b) return false;
  auto* sa = regs.get_mut(i.op.a);
  const auto* sb = regs.get(i.op.b);
  if (!sa || !sb || !*sa || !*sb || !(*sa)->is_ready() || !(*sb)->is_ready()) return false;
  ReadyValue& a = (*sa)->ready();
  const ReadyValue& b = (*sb)->ready();
  if (a.is_string() && b.is_string()) {
    if (auto bound = concat_bound(a, b, limits)) {
      frame.raise_typed_exception(*bound);
      return true;
    }
    // The string itself is built anew when another value shares it.
    built += (a.shares_payload() ? a.as_string().size() : 0) + b.as_string().size();
    a.append_string(b.as_string());
    return true;
  }
  if (a.is_list() && b.is_list()) {
    if (auto bound = concat_bound(a, b, limits)) {
      frame.raise_typed_exception(*bound);
      return true;
    }
    const std::uint64_t held = sum(a.held_bytes(), b.held_bytes());
    if (auto bound = size_bound(held, limits)) {
      frame.raise_typed_exception(*bound);
      return true;
    }
    const std::size_t depth = std::max(a.depth(), b.depth());
    // The entries built: the tail's, and the list's own when another value shares it.
    built +=
        value_slot_bytes * (b.as_list().size() + (a.shares_payload() ? a.as_list().size() : 0));
    // When `b` shares `a`'s list, `mutable_list` gives `a` a copy and `b` keeps the original, so
    // `tail` stays good.
    const vm_value::List& tail = b.as_list();
    auto& list = a.mutable_list();
    list.insert(list.end(), tail.begin(), tail.end());
    a.keep_measure(held, depth);
    return true;
  }
  return false;
}

struct Exec {
  Frame& frame;
  const RunLimits& limits;
  std::uint64_t& built;

  // Accounts for a value about to be built whose size beyond its own slot is `held` (every part
  // counted as often as it occurs, as vm_value::ReadyValue::held_bytes counts it) and that takes
  // `bytes` of new memory (what it shares with other values is not new): what was built, and what
  // the state may grow by. False, with the state bound's exception raised in the frame and nothing
  // built, when that value alone is over the bound of the whole state.
  bool charge(std::uint64_t held, std::uint64_t bytes) const {
    if (auto bound = size_bound(held, limits)) {
      frame.raise_typed_exception(*bound);
      return false;
    }
    built += bytes;
    return true;
  }

  // Whether `d` holds exactly the keys of the literal's entries, in the same order.
  bool same_keys(const vm_value::Dict& d,
                 const std::vector<vm_instructions_pureset::DictEntry>& entries) const {
    if (d.size() != entries.size()) return false;
    for (std::size_t pos = 0; pos < entries.size(); ++pos) {
      if (d.entries()[pos].key != (*frame.regs.get(entries[pos].key))->ready().as_string()) {
        return false;
      }
    }
    return true;
  }

  Result operator()(const vm_instructions_pureset::LoadConst& i) const {
    auto* slot = frame.regs.get_mut(i.dst);
    if (!slot) return oor(frame.regs, i.dst);
    if (const auto* n = std::get_if<std::int64_t>(&i.value.value)) {
      detail::store_int(*slot, *n);
      return {};
    }
    if (const auto* text = std::get_if<std::string>(&i.value.value)) {
      // Reuses the register's own string storage when it holds one.
      if (*slot && (*slot)->is_ready()) {
        (*slot)->ready().assign_string(*text);
        return {};
      }
    }
    write(frame, i.dst, ReadyValue::from_const(i.value));
    return {};
  }

  Result operator()(const vm_instructions_pureset::Copy& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    auto src = read_register(frame.regs, i.src);
    if (src.out_of_range()) return oor(frame.regs, i.src);
    if (src.empty()) return tl::unexpected(Error{MissingCopySource{i.src}});
    if (i.src == i.dst) return {};
    // Shares what the value holds: nothing is built.
    write(frame, i.dst, PromiseValue(src.value()));
    return {};
  }

  Result operator()(const vm_instructions_pureset::Binary& i) const {
    if (add_in_place(frame, i, limits, built)) return {};
    if (!frame.regs.contains(i.op.dst)) return oor(frame.regs, i.op.dst);
    auto a = read_register(frame.regs, i.op.a);
    if (a.out_of_range()) return oor(frame.regs, i.op.a);
    if (a.empty()) {
      return tl::unexpected(
          Error{MissingBinaryOperand{i.kind, BinaryOperandPosition::First, i.op.a}});
    }
    const ReadyValue* av = ready(a.value());
    if (!av) {
      frame.raise_typed_exception(value::AsScalarError{});
      return {};
    }
    auto b = read_register(frame.regs, i.op.b);
    if (b.out_of_range()) return oor(frame.regs, i.op.b);
    if (b.empty()) {
      return tl::unexpected(
          Error{MissingBinaryOperand{i.kind, BinaryOperandPosition::Second, i.op.b}});
    }
    const ReadyValue* bv = ready(b.value());
    if (!bv) {
      frame.raise_typed_exception(value::AsScalarError{});
      return {};
    }
    const bool concat = i.kind == BinaryOpKind::Add &&
                        ((av->is_string() && bv->is_string()) || (av->is_list() && bv->is_list()));
    if (concat) {
      if (auto bound = concat_bound(*av, *bv, limits)) {
        frame.raise_typed_exception(*bound);
        return {};
      }
      // The result holds what both hold: a new string, or new entries sharing their values.
      const std::uint64_t bytes =
          av->is_string() ? av->as_string().size() + bv->as_string().size()
                          : value_slot_bytes * (av->as_list().size() + bv->as_list().size());
      if (!charge(sum(av->held_bytes(), bv->held_bytes()), bytes)) return {};
    }
    auto r = value::binary(i.kind, *av, *bv);
    if (!r) {
      frame.raise_typed_exception(r.error());
      return {};
    }
    // `and` and `or` answer a copy of an operand, which shares what it holds.
    write(frame, i.op.dst, std::move(*r));
    return {};
  }

  Result operator()(const vm_instructions_pureset::Unary& i) const {
    if (!frame.regs.contains(i.op.dst)) return oor(frame.regs, i.op.dst);
    auto src = read_register(frame.regs, i.op.src);
    if (src.out_of_range()) return oor(frame.regs, i.op.src);
    if (src.empty()) return tl::unexpected(Error{MissingUnaryOperand{i.kind, i.op.src}});
    const ReadyValue* v = ready(src.value());
    if (!v) {
      frame.raise_typed_exception(value::AsScalarError{});
      return {};
    }
    if (i.kind == UnaryOpKind::Not) {
      write(frame, i.op.dst, value::logical_not(*v));
      return {};
    }
    auto r = value::negate(*v);
    if (!r) {
      frame.raise_typed_exception(r.error());
      return {};
    }
    write(frame, i.op.dst, std::move(*r));
    return {};
  }

  Result operator()(const vm_instructions_pureset::Length& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    auto src = read_register(frame.regs, i.src);
    if (src.out_of_range()) return oor(frame.regs, i.src);
    if (src.empty()) return tl::unexpected(Error{MissingLengthValue{i.src}});
    const ReadyValue* v = ready(src.value());
    if (!v) {
      frame.raise_typed_exception(value::LengthError{});
      return {};
    }
    auto r = value::length(*v);
    if (!r) {
      std::visit([&](const auto& e) { frame.raise_typed_exception(e); }, r.error());
      return {};
    }
    write(frame, i.dst, ReadyValue::from_int(*r));
    return {};
  }

  Result operator()(const vm_instructions_pureset::Index& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    auto object = read_register(frame.regs, i.object);
    if (object.out_of_range()) return oor(frame.regs, i.object);
    auto idx = read_register(frame.regs, i.index);
    if (idx.out_of_range()) return oor(frame.regs, i.index);
    if (object.empty()) return tl::unexpected(Error{MissingIndexObject{i.object}});
    if (idx.empty()) return tl::unexpected(Error{MissingIndexOperand{i.index}});
    const ReadyValue* o = ready(object.value());
    const ReadyValue* x = ready(idx.value());
    if (!o || !x) {
      frame.raise_typed_exception(
          value::IndexOperationError{value::IndexOperationError::Kind::Unsupported});
      return {};
    }
    if (o->is_list() && x->is_int()) {
      const auto& list = o->as_list();
      const std::int64_t k = x->as_int();
      if (k >= 0 && static_cast<std::uint64_t>(k) < list.size()) {
        const PromiseValue& e = list[static_cast<std::size_t>(k)];
        auto& slot = *frame.regs.get_mut(i.dst);
        if (e.is_ready() && e.ready().is_int()) {
          detail::store_int(slot, e.ready().as_int());
        } else {
          // A copy first (it shares what the entry holds): the destination may be the list's own
          // register.
          write(frame, i.dst, PromiseValue(e));
        }
        return {};
      }
    }
    if (o->is_dict() && x->is_string()) {
      if (const PromiseValue* e = o->as_dict().find(x->as_string())) {
        if (e->is_ready() && e->ready().is_int()) {
          detail::store_int(*frame.regs.get_mut(i.dst), e->ready().as_int());
        } else {
          // A copy first (it shares what the entry holds): the destination may be the dict's own
          // register.
          write(frame, i.dst, PromiseValue(*e));
        }
        return {};
      }
    }
    auto r = value::index(*o, *x);
    if (!r) {
      frame.raise_typed_exception(r.error());
      return {};
    }
    // A character of a string is a new string; an entry of a list or dict is shared.
    if (o->is_string()) built += vm_runtime_core::held_bytes(*r);
    write(frame, i.dst, std::move(*r));
    return {};
  }

  Result operator()(const vm_instructions_pureset::Dot& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    auto object = read_register(frame.regs, i.object);
    if (object.out_of_range()) return oor(frame.regs, i.object);
    if (object.empty()) return tl::unexpected(Error{MissingDotObject{i.attribute, i.object}});
    const ReadyValue* o = ready(object.value());
    if (!o) {
      frame.raise_typed_exception(
          value::DotOperationError{value::DotOperationError::Kind::Unsupported});
      return {};
    }
    auto r = value::dot(*o, i.attribute);
    if (!r) {
      frame.raise_typed_exception(r.error());
      return {};
    }
    // The entry is shared.
    write(frame, i.dst, std::move(*r));
    return {};
  }

  // A list literal over the destination's old List, which no other value shares and which is
  // none of the items: its storage is reused (a literal in a loop allocates nothing). True when
  // done, the result (the list, or the depth bound's exception) in place; false, with nothing
  // changed, for the general path (which also reports missing items and the entries bound).
  bool refill_list(const vm_instructions_pureset::MakeList& i, std::uint64_t held) const {
    auto& slot = *frame.regs.get_mut(i.dst);
    if (!slot || !slot->is_ready() || !slot->ready().is_list() || slot->ready().shares_payload() ||
        i.items.size() > limits.max_collection_entries) {
      return false;
    }
    std::size_t deepest = 0;
    for (RegisterId id : i.items) {
      const auto* item = frame.regs.get(id);
      if (id == i.dst || !item || !*item) return false;
      deepest = std::max(deepest, vm_runtime_core::value_depth(**item));
    }
    if (deepest + 1 > vm_runtime_core::max_value_depth) {
      frame.raise_typed_exception(value::MakeListError{value::MakeListError::Kind::OutOfBounds});
      return true;
    }
    ReadyValue& target = slot->ready();
    auto& list = target.mutable_list();
    list.clear();
    for (RegisterId id : i.items) list.push_back(**frame.regs.get(id));
    target.keep_measure(held, deepest + 1);
    return true;
  }

  Result operator()(const vm_instructions_pureset::MakeList& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    // What the list holds is measured before anything is copied; a missing or out-of-range item
    // is reported below.
    std::uint64_t held = 0;
    for (RegisterId id : i.items) {
      const auto* slot = frame.regs.get(id);
      if (slot && *slot) held = sum(held, value_slot_bytes + vm_runtime_core::held_bytes(**slot));
    }
    if (i.items.size() <= limits.max_collection_entries &&
        !charge(held, value_slot_bytes * i.items.size())) {
      return {};
    }
    if (refill_list(i, held)) return {};
    auto items = vm_interpreter_utils::with_register_values(frame.regs, i.items);
    if (!items) {
      const auto& e = items.error();
      if (e.kind == vm_interpreter_utils::WithRegisterValuesError::Kind::OutOfRange) {
        return oor(frame.regs, e.register_id);
      }
      return tl::unexpected(Error{MissingListItem{e.item_pos, e.register_id}});
    }
    if (auto bound = entries_bound(items->size(), limits, "list")) {
      frame.raise_typed_exception(*bound);
      return {};
    }
    auto r = value::make_list(std::move(*items));
    if (!r) {
      frame.raise_typed_exception(r.error());
      return {};
    }
    write(frame, i.dst, std::move(*r));
    return {};
  }

  Result operator()(const vm_instructions_pureset::ListAppend& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    auto list = read_register(frame.regs, i.list);
    if (list.out_of_range()) return oor(frame.regs, i.list);
    auto item = read_register(frame.regs, i.item);
    if (item.out_of_range()) return oor(frame.regs, i.item);
    if (list.empty()) return tl::unexpected(Error{MissingListAppendList{i.list}});
    if (item.empty()) return tl::unexpected(Error{MissingListAppendItem{i.item}});
    const ReadyValue* l = ready(list.value());
    if (!l) {
      frame.raise_typed_exception(value::ListAppendError{value::ListAppendError::Kind::NotAList});
      return {};
    }
    if (l->is_list()) {
      if (auto bound = entries_bound(l->as_list().size() + 1, limits, "list")) {
        frame.raise_typed_exception(*bound);
        return {};
      }
      // Appending in place builds the new entry alone, unless another value shares the list;
      // otherwise the list's entries are built anew too.
      const bool in_place = i.dst == i.list && i.item != i.list && !l->shares_payload();
      const std::uint64_t entries = in_place ? 1 : l->as_list().size() + 1;
      if (!charge(
              sum(l->held_bytes(), value_slot_bytes + vm_runtime_core::held_bytes(item.value())),
              value_slot_bytes * entries)) {
        return {};
      }
    }
    if (i.dst == i.list && i.item != i.list && l->is_list()) {
      // The destination's old list is overwritten by the result: append to it in place (to a
      // copy of its own first, when another value shares it).
      const std::size_t item_depth = vm_runtime_core::value_depth(item.value());
      if (item_depth + 1 > vm_runtime_core::max_value_depth) {
        frame.raise_typed_exception(
            value::ListAppendError{value::ListAppendError::Kind::OutOfBounds});
        return {};
      }
      ReadyValue& target = (*frame.regs.get_mut(i.dst))->ready();
      const std::uint64_t held =
          sum(target.held_bytes(), value_slot_bytes + vm_runtime_core::held_bytes(item.value()));
      const std::size_t depth = std::max(target.depth(), item_depth + 1);
      target.mutable_list().push_back(item.value());
      target.keep_measure(held, depth);
      return {};
    }
    auto r = value::list_append(*l, item.value());
    if (!r) {
      frame.raise_typed_exception(r.error());
      return {};
    }
    write(frame, i.dst, std::move(*r));
    return {};
  }

  Result operator()(const vm_instructions_pureset::MakeDict& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    // Every entry is checked before anything is built: registers, then keys, in entry order.
    for (std::size_t pos = 0; pos < i.entries.size(); ++pos) {
      const auto& entry = i.entries[pos];
      auto key = read_register(frame.regs, entry.key);
      if (key.out_of_range()) return oor(frame.regs, entry.key);
      if (key.empty()) return tl::unexpected(Error{MissingDictKey{pos, entry.key}});
      const ReadyValue* k = ready(key.value());
      if (!k || !k->is_string()) {
        frame.raise_typed_exception(value::AsDictKeyError{});
        return {};
      }
      auto val = read_register(frame.regs, entry.value);
      if (val.out_of_range()) return oor(frame.regs, entry.value);
      if (val.empty()) return tl::unexpected(Error{MissingDictValue{pos, entry.value}});
    }
    if (auto bound = entries_bound(i.entries.size(), limits, "dict")) {
      frame.raise_typed_exception(*bound);
      return {};
    }
    {
      std::uint64_t held = 0;
      std::uint64_t bytes = 0;
      for (const auto& entry : i.entries) {
        const std::uint64_t key = (*frame.regs.get(entry.key))->ready().as_string().size();
        held = sum(held, value_slot_bytes + key +
                             vm_runtime_core::held_bytes(**frame.regs.get(entry.value)));
        bytes += value_slot_bytes + key;
      }
      if (!charge(held, bytes)) return {};
    }
    for (const auto& entry : i.entries) {
      const PromiseValue& v = **frame.regs.get(entry.value);
      // Only containers have a depth to check.
      if (v.is_pending() ||
          !(v.ready().is_list() || v.ready().is_dict() || v.ready().is_exception())) {
        continue;
      }
      if (vm_runtime_core::value_depth(v) + 1 > vm_runtime_core::max_value_depth) {
        frame.raise_typed_exception(value::MakeDictError{value::MakeDictError::Kind::OutOfBounds});
        return {};
      }
    }
    auto fill = [&](vm_value::Dict& d) {
      d.reserve(i.entries.size());
      for (const auto& entry : i.entries) {
        d.insert_or_assign((*frame.regs.get(entry.key))->ready().as_string(),
                           **frame.regs.get(entry.value));
      }
    };
    auto& slot = *frame.regs.get_mut(i.dst);
    const bool dst_is_operand = std::any_of(i.entries.begin(), i.entries.end(), [&](const auto& e) {
      return e.key == i.dst || e.value == i.dst;
    });
    if (!dst_is_operand && slot && slot->is_ready() && slot->ready().is_dict() &&
        !slot->ready().shares_payload()) {
      // The destination's old dict, which no other value shares, is overwritten: its storage is
      // reused. When it has the literal's keys in the literal's order (a literal evaluated again),
      // only the values are replaced; the literal's keys are then distinct, as the dict's are.
      auto& d = slot->ready().mutable_dict();
      if (same_keys(d, i.entries)) {
        for (std::size_t pos = 0; pos < i.entries.size(); ++pos) {
          const PromiseValue& v = **frame.regs.get(i.entries[pos].value);
          PromiseValue& target = d.value_at(pos);
          if (v.is_ready() && v.ready().is_int() && target.is_ready()) {
            target.ready().assign_int(v.ready().as_int());
          } else {
            target = v;
          }
        }
        return {};
      }
      d.clear();
      fill(d);
      return {};
    }
    vm_value::Dict d;
    fill(d);
    write(frame, i.dst, ReadyValue::from_dict(std::move(d)));
    return {};
  }

  Result operator()(const vm_instructions_pureset::MakeException& i) const {
    if (!frame.regs.contains(i.dst)) return oor(frame.regs, i.dst);
    auto type_id = read_register(frame.regs, i.type_id);
    if (type_id.out_of_range()) return oor(frame.regs, i.type_id);
    if (type_id.empty()) return tl::unexpected(Error{MissingExceptionTypeId{i.type_id}});
    const ReadyValue* t = ready(type_id.value());
    const std::string* name = t && t->is_string() ? &t->as_string() : nullptr;
    if (!name) return tl::unexpected(Error{UnusableExceptionTypeId{}});
    auto details = read_register(frame.regs, i.details);
    if (details.out_of_range()) return oor(frame.regs, i.details);
    if (details.empty()) return tl::unexpected(Error{MissingExceptionDetails{i.details}});
    if (!charge(sum(value_slot_bytes + name->size(), vm_runtime_core::held_bytes(details.value())),
                value_slot_bytes + name->size())) {
      return {};
    }
    auto r = value::make_exception(*name, details.value());
    if (!r) {
      frame.raise_typed_exception(r.error());
      return {};
    }
    write(frame, i.dst, std::move(*r));
    return {};
  }
};

std::string reg(RegisterId r) {
  return fmt::format("r{}", r.value);
}

constexpr std::string_view binary_names[] = {"Add", "Sub",   "Mul", "Div", "FloorDiv", "Mod",
                                             "Eq",  "Ne",    "Lt",  "Le",  "Gt",       "Ge",
                                             "In",  "NotIn", "And", "Or"};

struct Debug {
  std::string operator()(const MissingCopySource& e) const {
    return "MissingCopySource { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const MissingBinaryOperand& e) const {
    return fmt::format("MissingBinaryOperand {{ operation: {}, operand_pos: {}, register: {} }}",
                       binary_names[static_cast<int>(e.operation)], value::debug(e.operand_pos),
                       reg(e.register_id));
  }
  std::string operator()(const MissingUnaryOperand& e) const {
    return fmt::format("MissingUnaryOperand {{ operation: {}, register: {} }}",
                       e.operation == UnaryOpKind::Neg ? "Neg" : "Not", reg(e.register_id));
  }
  std::string operator()(const MissingLengthValue& e) const {
    return "MissingLengthValue { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const MissingListItem& e) const {
    return fmt::format("MissingListItem {{ item_pos: {}, register: {} }}", e.item_pos,
                       reg(e.register_id));
  }
  std::string operator()(const MissingListAppendList& e) const {
    return "MissingListAppendList { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const MissingListAppendItem& e) const {
    return "MissingListAppendItem { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const MissingDictKey& e) const {
    return fmt::format("MissingDictKey {{ entry_pos: {}, register: {} }}", e.entry_pos,
                       reg(e.register_id));
  }
  std::string operator()(const MissingDictValue& e) const {
    return fmt::format("MissingDictValue {{ entry_pos: {}, register: {} }}", e.entry_pos,
                       reg(e.register_id));
  }
  std::string operator()(const MissingExceptionTypeId& e) const {
    return "MissingExceptionTypeId { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const UnusableExceptionTypeId&) const {
    return "UnusableExceptionTypeId { source: UnsupportedTypeIdType }";
  }
  std::string operator()(const MissingExceptionDetails& e) const {
    return "MissingExceptionDetails { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const MissingIndexObject& e) const {
    return "MissingIndexObject { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const MissingIndexOperand& e) const {
    return "MissingIndexOperand { register: " + reg(e.register_id) + " }";
  }
  std::string operator()(const MissingDotObject& e) const {
    return fmt::format("MissingDotObject {{ attribute: \"{}\", register: {} }}", e.attribute,
                       reg(e.register_id));
  }
  std::string operator()(const RegisterOutOfRangeError& e) const { return e.debug(); }
};

}  // namespace

std::string debug(const Error& error) {
  return std::visit(Debug{}, error);
}

tl::expected<void, Error> PureSetInterpreter::execute_general(
    vm_runtime_core::Frame& frame, const vm_instructions_pureset::PureSet& instruction) const {
  return std::visit(Exec{frame, limits_, built_}, instruction.instruction);
}

}  // namespace trelvon::vm_interpreter_pureset
