// Operations of the pure instruction set on workflow values, and the typed errors they raise.
//
//   auto r = value::add(a, b);             // ReadyValue or BinaryOperationError
//   if (!r) frame.raise_typed_exception(r.error());
//
// Every operation is a pure function of its operands: operands are never modified, results are
// new values. A failed operation yields a typed error that the interpreter raises inside the
// workflow as an Exception ("TypeError", "OverflowError", ...), never an engine failure.
//
// Values built here (lists, dicts, exceptions) are capped at `max_value_depth` levels of
// nesting (see vm_runtime_core/value_depth.hpp); building a deeper one fails with the
// operation's OutOfBounds error ("OverflowError").
#pragma once

#include <trelvon/vm_instructions_pureset/operators.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::vm_interpreter_pureset::value {

using vm_instructions_pureset::BinaryOpKind;
using vm_instructions_pureset::UnaryOpKind;
using vm_runtime_core::IntermediateException;
using vm_value::PromiseValue;
using vm_value::ReadyValue;

struct BinaryOperationError {
  enum class Kind { UnsupportedOperands, OutOfBounds, DivisionByZero };
  Kind kind;
  BinaryOpKind operation;
  IntermediateException into_intermediate_exception() const;
  // The type of into_intermediate_exception(), without its message.
  std::string_view type_name() const;
  std::string debug() const;
  friend bool operator==(const BinaryOperationError&, const BinaryOperationError&) = default;
};

struct UnaryOperationError {
  enum class Kind { UnsupportedOperand, OutOfBounds };
  Kind kind;
  UnaryOpKind operation;
  IntermediateException into_intermediate_exception() const;
  std::string debug() const;
  friend bool operator==(const UnaryOperationError&, const UnaryOperationError&) = default;
};

struct AsScalarError {
  IntermediateException into_intermediate_exception() const;
  std::string debug() const { return "AsScalarError"; }
  friend bool operator==(const AsScalarError&, const AsScalarError&) = default;
};

struct IndexOperationError {
  enum class Kind { Unsupported, OutOfRange, KeyMissing };
  Kind kind;
  IntermediateException into_intermediate_exception() const;
  // The type of into_intermediate_exception(), without its message.
  std::string_view type_name() const;
  std::string debug() const;
  friend bool operator==(const IndexOperationError&, const IndexOperationError&) = default;
};

struct DotOperationError {
  enum class Kind { Unsupported, AttributeMissing };
  Kind kind;
  IntermediateException into_intermediate_exception() const;
  // The type of into_intermediate_exception(), without its message.
  std::string_view type_name() const;
  std::string debug() const;
  friend bool operator==(const DotOperationError&, const DotOperationError&) = default;
};

struct ListAppendError {
  enum class Kind { NotAList, OutOfBounds };
  Kind kind;
  IntermediateException into_intermediate_exception() const;
  std::string debug() const;
  friend bool operator==(const ListAppendError&, const ListAppendError&) = default;
};

struct MakeListError {
  enum class Kind { Unsupported, OutOfBounds };
  Kind kind;
  IntermediateException into_intermediate_exception() const;
  std::string debug() const;
  friend bool operator==(const MakeListError&, const MakeListError&) = default;
};

struct MakeDictError {
  enum class Kind { Unsupported, OutOfBounds };
  Kind kind;
  IntermediateException into_intermediate_exception() const;
  std::string debug() const;
  friend bool operator==(const MakeDictError&, const MakeDictError&) = default;
};

// Building an exception value deeper than the nesting limit ("OverflowError", "exception result
// is out of bounds").
struct MakeExceptionError {
  enum class Kind { OutOfBounds };
  Kind kind;
  IntermediateException into_intermediate_exception() const;
  std::string debug() const;
  friend bool operator==(const MakeExceptionError&, const MakeExceptionError&) = default;
};

struct AsDictKeyError {
  IntermediateException into_intermediate_exception() const;
  std::string debug() const { return "AsDictKeyError"; }
  friend bool operator==(const AsDictKeyError&, const AsDictKeyError&) = default;
};

struct LengthError {
  IntermediateException into_intermediate_exception() const;
  std::string debug() const { return "LengthError"; }
  friend bool operator==(const LengthError&, const LengthError&) = default;
};

struct FromLengthError {
  IntermediateException into_intermediate_exception() const;
  std::string debug() const { return "FromLengthError"; }
  friend bool operator==(const FromLengthError&, const FromLengthError&) = default;
};

enum class BinaryOperandPosition { First, Second };
std::string_view debug(BinaryOperandPosition p);

// Truthiness: Int/Float not zero (-0.0 is falsy), Bool true, String/List/Dict not empty,
// None never, Exception always.
bool truthy(const ReadyValue& v);

[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> add(const ReadyValue& a,
                                                                 const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> sub(const ReadyValue& a,
                                                                 const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> mul(const ReadyValue& a,
                                                                 const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> div(const ReadyValue& a,
                                                                 const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> floor_div(const ReadyValue& a,
                                                                       const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> modulo(const ReadyValue& a,
                                                                    const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> lt(const ReadyValue& a,
                                                                const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> le(const ReadyValue& a,
                                                                const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> gt(const ReadyValue& a,
                                                                const ReadyValue& b);
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> ge(const ReadyValue& a,
                                                                const ReadyValue& b);
ReadyValue logical_and(const ReadyValue& a, const ReadyValue& b);
ReadyValue logical_or(const ReadyValue& a, const ReadyValue& b);

// needle `in` container; errors carry the operator In (also for `not in`).
[[nodiscard]] tl::expected<bool, BinaryOperationError> contains_bool(const ReadyValue& needle,
                                                                     const ReadyValue& container);

// Any binary operator by kind (Eq/Ne by equality, In/NotIn by containment).
[[nodiscard]] tl::expected<ReadyValue, BinaryOperationError> binary(BinaryOpKind kind,
                                                                    const ReadyValue& a,
                                                                    const ReadyValue& b);

ReadyValue logical_not(const ReadyValue& v);
[[nodiscard]] tl::expected<ReadyValue, UnaryOperationError> negate(const ReadyValue& v);

[[nodiscard]] tl::expected<std::int64_t, std::variant<LengthError, FromLengthError>> length(
    const ReadyValue& v);

[[nodiscard]] tl::expected<PromiseValue, IndexOperationError> index(const ReadyValue& object,
                                                                    const ReadyValue& index);
[[nodiscard]] tl::expected<PromiseValue, DotOperationError> dot(const ReadyValue& object,
                                                                std::string_view attribute);

[[nodiscard]] tl::expected<ReadyValue, ListAppendError> list_append(const ReadyValue& list,
                                                                    PromiseValue item);
[[nodiscard]] tl::expected<ReadyValue, MakeListError> make_list(std::vector<PromiseValue> items);
[[nodiscard]] tl::expected<ReadyValue, MakeDictError> make_dict(
    std::vector<std::pair<std::string, PromiseValue>> entries);
[[nodiscard]] tl::expected<PromiseValue, MakeExceptionError> make_exception(std::string type_id,
                                                                            PromiseValue details);

}  // namespace trelvon::vm_interpreter_pureset::value
