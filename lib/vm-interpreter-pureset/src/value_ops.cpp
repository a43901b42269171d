/*
 * Implements the operators, lookups and constructors that act on ReadyValue operands, with results
 * following Python conventions in several places. Failures come back as tl::unexpected holding a
 * small error struct, which can turn itself into an IntermediateException or a debug string. The
 * binary function picks the operation by BinaryOpKind; arithmetic and ordering then match operand
 * kinds through as, without converting between them. Integer overflow and non-finite floats are
 * reported as out of bounds, and constructors refuse items that would nest too deeply. Nothing
 * here keeps state between calls, and operands are taken by const reference, so operations build
 * new results.
 */
#include <trelvon/vm_interpreter_pureset/value_ops.hpp>

#include <trelvon/vm_runtime_core/value_depth.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace trelvon::vm_interpreter_pureset::value {

namespace {

using vm_instructions_pureset::text;
using vm_value::Dict;
using vm_value::List;
using vm_value::None;
using Int = std::int64_t;

// The one Int whose negation does not fit; division and negation test for it before flipping a
// sign.
constexpr Int int_min = std::numeric_limits<Int>::min();

// The payload of the matching kind (an optional for scalars, a pointer otherwise), or empty.
template <typename T>
auto as(const ReadyValue& v) {
  // With if constexpr each instantiation deduces its own return type, so callers can write if
  // (auto x = as<Int>(v)). The pointer results borrow from v and must not outlive it.
  if constexpr (std::is_same_v<T, Int>) {
    return v.is_int() ? std::optional<Int>(v.as_int()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, double>) {
    return v.is_float() ? std::optional<double>(v.as_float()) : std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string() ? &v.as_string() : nullptr;
  } else if constexpr (std::is_same_v<T, List>) {
    return v.is_list() ? &v.as_list() : nullptr;
  } else {
    static_assert(std::is_same_v<T, Dict>);
    return v.is_dict() ? &v.as_dict() : nullptr;
  }
}

// The make overloads pick the value kind from the static C++ type of the argument, so callers
// brace the type, as in Int{...} or bool{...}, to keep the choice explicit.
ReadyValue make(Int x) {
  return ReadyValue::from_int(x);
}
ReadyValue make(double x) {
  return ReadyValue::from_float(x);
}
ReadyValue make(bool x) {
  return ReadyValue::from_bool(x);
}

BinaryOperationError unsupported(BinaryOpKind op) {
  return {BinaryOperationError::Kind::UnsupportedOperands, op};
}
BinaryOperationError out_of_bounds(BinaryOpKind op) {
  return {BinaryOperationError::Kind::OutOfBounds, op};
}
BinaryOperationError by_zero(BinaryOpKind op) {
  return {BinaryOperationError::Kind::DivisionByZero, op};
}

// Gate for float results: infinity and NaN become OutOfBounds. For example, 1e308 + 1e308
// overflows to infinity and is reported as an error instead of being returned.
tl::expected<ReadyValue, BinaryOperationError> finite(double x, BinaryOpKind op) {
  if (!std::isfinite(x)) return tl::unexpected(out_of_bounds(op));
  return ReadyValue::from_float(x);
}

std::string_view kind_name(BinaryOperationError::Kind k) {
  switch (k) {
    case BinaryOperationError::Kind::UnsupportedOperands:
      return "UnsupportedOperands";
    case BinaryOperationError::Kind::OutOfBounds:
      return "OutOfBounds";
    case BinaryOperationError::Kind::DivisionByZero:
      return "DivisionByZero";
  }
  // Reached only if k holds a value outside the enumerators; it keeps the function from running
  // off its end.
  return "";
}

// Indexed by the integer value of BinaryOpKind in BinaryOperationError::debug, so the order here
// must match the order of that enum. Adding or moving an operator means changing both.
constexpr std::string_view binary_debug[] = {"Add", "Sub",   "Mul", "Div", "FloorDiv", "Mod",
                                             "Eq",  "Ne",    "Lt",  "Le",  "Gt",       "Ge",
                                             "In",  "NotIn", "And", "Or"};

// Decodes the start of a UTF-8 sequence; the text is valid UTF-8 (every String is).
std::size_t utf8_len(unsigned char lead) {
  // The lead byte alone gives the length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is 0xE, so 3.
  // The result is at least 1, so loops that step by it make progress.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  return 4;
}

// Resolves a Python-style index against n elements; false when out of range.
bool resolve_index(Int i, std::uint64_t n, std::uint64_t& out) {
  // Non-negative indexes are compared as unsigned, which is lossless here. The out parameter is
  // written only on success, so callers must test the result before reading it.
  if (i >= 0) {
    if (static_cast<std::uint64_t>(i) >= n) return false;
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  // Two's complement negation done in unsigned arithmetic. With n = 3, an index of -1 has
  // magnitude 1 and resolves to 2, -3 resolves to 0, and -4 is out of range.
  std::uint64_t magnitude = ~static_cast<std::uint64_t>(i) + 1;  // no overflow for INT64_MIN
  if (magnitude > n) return false;
  out = n - magnitude;
  return true;
}

}  // namespace

// Gives the exception type name shown to the running program. The views point at string literals,
// so they stay valid after the error object is gone.
std::string_view BinaryOperationError::type_name() const {
  switch (kind) {
    case Kind::UnsupportedOperands:
      return "TypeError";
    case Kind::OutOfBounds:
      return "OverflowError";
    case Kind::DivisionByZero:
      return "ZeroDivisionError";
  }
  return {};
}

IntermediateException BinaryOperationError::into_intermediate_exception() const {
  switch (kind) {
    case Kind::UnsupportedOperands:
      return {type_name(), fmt::format("{} is not supported for these operands", text(operation))};
    case Kind::OutOfBounds:
      return {type_name(), fmt::format("{} result is out of bounds", text(operation))};
    case Kind::DivisionByZero:
      return {type_name(), fmt::format("{} cannot divide by zero", text(operation))};
  }
  return {};
}

// Doubled braces are fmt escapes for literal ones, giving text such as BinaryOperationError {
// kind: DivisionByZero, operation: Mod }.
std::string BinaryOperationError::debug() const {
  return fmt::format("BinaryOperationError {{ kind: {}, operation: {} }}", kind_name(kind),
                     binary_debug[static_cast<int>(operation)]);
}

IntermediateException UnaryOperationError::into_intermediate_exception() const {
  // Only UnsupportedOperand is tested; whatever else the kind holds is reported as OverflowError.
  // A new kind would need its own branch here and in debug.
  if (kind == Kind::UnsupportedOperand) {
    return {"TypeError", fmt::format("{} is not supported for this operand", text(operation))};
  }
  return {"OverflowError", fmt::format("{} result is out of bounds", text(operation))};
}

std::string UnaryOperationError::debug() const {
  return fmt::format("UnaryOperationError {{ kind: {}, operation: {} }}",
                     kind == Kind::UnsupportedOperand ? "UnsupportedOperand" : "OutOfBounds",
                     operation == UnaryOpKind::Neg ? "Neg" : "Not");
}

IntermediateException AsScalarError::into_intermediate_exception() const {
  return {"TypeError", "not a scalar"};
}

std::string_view IndexOperationError::type_name() const {
  switch (kind) {
    case Kind::Unsupported:
      return "TypeError";
    case Kind::OutOfRange:
      return "IndexError";
    case Kind::KeyMissing:
      return "KeyError";
  }
  return {};
}

IntermediateException IndexOperationError::into_intermediate_exception() const {
  switch (kind) {
    case Kind::Unsupported:
      return {type_name(), "indexed access is not supported for these operands"};
    case Kind::OutOfRange:
      return {type_name(), "index is out of bounds"};
    case Kind::KeyMissing:
      return {type_name(), "key is missing"};
  }
  return {};
}

std::string IndexOperationError::debug() const {
  switch (kind) {
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::OutOfRange:
      return "OutOfRange";
    case Kind::KeyMissing:
      return "KeyMissing";
  }
  return "";
}

// Two-way choice: a kind other than Unsupported counts as a missing attribute, and the two methods
// below split the same way.
std::string_view DotOperationError::type_name() const {
  return kind == Kind::Unsupported ? "TypeError" : "AttributeError";
}

IntermediateException DotOperationError::into_intermediate_exception() const {
  if (kind == Kind::Unsupported) {
    return {type_name(), "attribute access is not supported for this value"};
  }
  return {type_name(), "attribute is missing"};
}

std::string DotOperationError::debug() const {
  return kind == Kind::Unsupported ? "Unsupported" : "AttributeMissing";
}

IntermediateException ListAppendError::into_intermediate_exception() const {
  if (kind == Kind::NotAList) return {"TypeError", "appending requires a list receiver"};
  return {"OverflowError", "appended list is out of bounds"};
}

std::string ListAppendError::debug() const {
  return kind == Kind::NotAList ? "NotAList" : "OutOfBounds";
}

IntermediateException MakeListError::into_intermediate_exception() const {
  if (kind == Kind::Unsupported) return {"TypeError", "constructing list values is not supported"};
  return {"OverflowError", "list result is out of bounds"};
}

std::string MakeListError::debug() const {
  return kind == Kind::Unsupported ? "Unsupported" : "OutOfBounds";
}

IntermediateException MakeDictError::into_intermediate_exception() const {
  if (kind == Kind::Unsupported) return {"TypeError", "constructing dict values is not supported"};
  return {"OverflowError", "dict result is out of bounds"};
}

std::string MakeDictError::debug() const {
  return kind == Kind::Unsupported ? "Unsupported" : "OutOfBounds";
}

IntermediateException MakeExceptionError::into_intermediate_exception() const {
  return {"OverflowError", "exception result is out of bounds"};
}

std::string MakeExceptionError::debug() const {
  return "OutOfBounds";
}

IntermediateException AsDictKeyError::into_intermediate_exception() const {
  return {"TypeError", "dict keys of this type are not supported"};
}

IntermediateException LengthError::into_intermediate_exception() const {
  return {"TypeError", "determining length is not supported for this value"};
}

IntermediateException FromLengthError::into_intermediate_exception() const {
  return {"OverflowError", "length result is out of bounds"};
}

std::string_view debug(BinaryOperandPosition p) {
  return p == BinaryOperandPosition::First ? "First" : "Second";
}

// Decides truth for logical_and, logical_or and logical_not. Zero, None and empty strings, lists
// and dicts are false; an exception value is true.
bool truthy(const ReadyValue& v) {
  switch (v.kind()) {
    case ReadyValue::Kind::Int:
      return v.as_int() != 0;
    case ReadyValue::Kind::Float:
      // Negative zero compares equal to 0.0 and is false, while NaN compares unequal and is true.
      return v.as_float() != 0.0;
    case ReadyValue::Kind::Bool:
      return v.as_bool();
    case ReadyValue::Kind::String:
      return !v.as_string().empty();
    case ReadyValue::Kind::None:
      return false;
    case ReadyValue::Kind::List:
      return !v.as_list().empty();
    case ReadyValue::Kind::Dict:
      return !v.as_dict().empty();
    case ReadyValue::Kind::Exception:
      return true;
  }
  return true;
}

// The kind of a selects the branch and b must then have the same kind, so Int plus Float is
// unsupported. The remaining arithmetic operators follow the same pattern.
tl::expected<ReadyValue, BinaryOperationError> add(const ReadyValue& a, const ReadyValue& b) {
  constexpr auto op = BinaryOpKind::Add;
  if (auto x = as<Int>(a)) {
    auto y = as<Int>(b);
    if (!y) return tl::unexpected(unsupported(op));
    Int r;
    // Signed overflow is undefined behaviour in C++, so the builtin does the addition and reports
    // whether the result fits. Int max plus 1 gives OutOfBounds, not a wrapped number.
    if (__builtin_add_overflow(*x, *y, &r)) return tl::unexpected(out_of_bounds(op));
    return make(r);
  }
  if (auto x = as<double>(a)) {
    auto y = as<double>(b);
    if (!y) return tl::unexpected(unsupported(op));
    return finite(*x + *y, op);
  }
  if (auto* x = as<std::string>(a)) {
    auto* y = as<std::string>(b);
    if (!y) return tl::unexpected(unsupported(op));
    std::string r;
    r.reserve(x->size() + y->size());
    r.append(*x).append(*y);
    return ReadyValue::from_string(std::move(r));
  }
  // Concatenation needs no depth check, unlike list_append: elements of both lists stay at the
  // nesting level they already had.
  if (auto* x = as<List>(a)) {
    auto* y = as<List>(b);
    if (!y) return tl::unexpected(unsupported(op));
    List r;
    r.reserve(x->size() + y->size());
    r.insert(r.end(), x->begin(), x->end());
    r.insert(r.end(), y->begin(), y->end());
    return ReadyValue::from_list(std::move(r));
  }
  return tl::unexpected(unsupported(op));
}

tl::expected<ReadyValue, BinaryOperationError> sub(const ReadyValue& a, const ReadyValue& b) {
  constexpr auto op = BinaryOpKind::Sub;
  if (auto x = as<Int>(a)) {
    auto y = as<Int>(b);
    if (!y) return tl::unexpected(unsupported(op));
    Int r;
    if (__builtin_sub_overflow(*x, *y, &r)) return tl::unexpected(out_of_bounds(op));
    return make(r);
  }
  if (auto x = as<double>(a)) {
    auto y = as<double>(b);
    if (!y) return tl::unexpected(unsupported(op));
    return finite(*x - *y, op);
  }
  return tl::unexpected(unsupported(op));
}

tl::expected<ReadyValue, BinaryOperationError> mul(const ReadyValue& a, const ReadyValue& b) {
  constexpr auto op = BinaryOpKind::Mul;
  if (auto x = as<Int>(a)) {
    auto y = as<Int>(b);
    if (!y) return tl::unexpected(unsupported(op));
    Int r;
    if (__builtin_mul_overflow(*x, *y, &r)) return tl::unexpected(out_of_bounds(op));
    return make(r);
  }
  if (auto x = as<double>(a)) {
    auto y = as<double>(b);
    if (!y) return tl::unexpected(unsupported(op));
    return finite(*x * *y, op);
  }
  return tl::unexpected(unsupported(op));
}

// Integer division must be exact: 6 / 2 gives 3, but 7 / 2 leaves remainder 1 and returns
// OutOfBounds. No fraction is dropped and no float is produced.
tl::expected<ReadyValue, BinaryOperationError> div(const ReadyValue& a, const ReadyValue& b) {
  constexpr auto op = BinaryOpKind::Div;
  if (auto x = as<Int>(a)) {
    auto y = as<Int>(b);
    if (!y) return tl::unexpected(unsupported(op));
    // Must precede the remainder below, because integer division or remainder by zero is undefined
    // behaviour.
    if (*y == 0) return tl::unexpected(by_zero(op));
    // -1 divides everything, but INT64_MIN / -1 does not fit (and traps in hardware).
    if (*y == -1) {
      if (*x == int_min) return tl::unexpected(out_of_bounds(op));
      return make(Int{-*x});
    }
    if (*x % *y != 0) return tl::unexpected(out_of_bounds(op));
    return make(Int{*x / *y});
  }
  if (auto x = as<double>(a)) {
    auto y = as<double>(b);
    if (!y) return tl::unexpected(unsupported(op));
    // A zero float divisor yields infinity or NaN, so finite reports it as OutOfBounds;
    // DivisionByZero comes only from the integer path.
    return finite(*x / *y, op);
  }
  return tl::unexpected(unsupported(op));
}

tl::expected<ReadyValue, BinaryOperationError> floor_div(const ReadyValue& a, const ReadyValue& b) {
  constexpr auto op = BinaryOpKind::FloorDiv;
  if (auto x = as<Int>(a)) {
    auto y = as<Int>(b);
    if (!y) return tl::unexpected(unsupported(op));
    if (*y == 0) return tl::unexpected(by_zero(op));
    // Handled apart for the same reason as in div: the minimum Int divided by -1 does not fit, and
    // the general path below must not see it.
    if (*y == -1) {
      if (*x == int_min) return tl::unexpected(out_of_bounds(op));
      return make(Int{-*x});
    }
    Int q = *x / *y;
    // C++ division truncates toward zero, so an inexact quotient with operands of opposite sign is
    // one too high. For -7 and 2, q starts at -3 with remainder -1 and becomes -4; for -8 and 2
    // the remainder is 0 and -4 stands.
    if (*x % *y != 0 && ((*x < 0) != (*y < 0))) q -= 1;
    return make(q);
  }
  if (auto x = as<double>(a)) {
    auto y = as<double>(b);
    if (!y) return tl::unexpected(unsupported(op));
    return finite(std::floor(*x / *y), op);
  }
  return tl::unexpected(unsupported(op));
}

tl::expected<ReadyValue, BinaryOperationError> modulo(const ReadyValue& a, const ReadyValue& b) {
  constexpr auto op = BinaryOpKind::Mod;
  if (auto x = as<Int>(a)) {
    auto y = as<Int>(b);
    if (!y) return tl::unexpected(unsupported(op));
    if (*y == 0) return tl::unexpected(by_zero(op));
    // Every integer is a multiple of -1, so the answer is known without dividing. Int{0} is needed
    // because a plain int 0 would be ambiguous between the make overloads.
    if (*y == -1) return make(Int{0});  // INT64_MIN % -1 traps in hardware
    Int r = *x % *y;
    // Shifts the C++ remainder so that it takes the sign of the divisor, matching floor_div. For
    // -7 and 2, r goes from -1 to 1; for 7 and -2, from 1 to -1. The two have opposite signs, so
    // the addition cannot overflow.
    if (r != 0 && ((r < 0) != (*y < 0))) r += *y;
    return make(r);
  }
  if (auto x = as<double>(a)) {
    auto y = as<double>(b);
    if (!y) return tl::unexpected(unsupported(op));
    double r = std::fmod(*x, *y);
    // Same sign correction as for integers: -7.5 and 2.0 give -1.5 from fmod, then 0.5. A zero
    // divisor makes fmod return NaN, which finite then rejects.
    if (r != 0.0 && ((r > 0.0) != (*y > 0.0))) r += *y;
    return finite(r, op);
  }
  return tl::unexpected(unsupported(op));
}

namespace {

// Shared body of the four ordering operators. Only Int, Float and String pairs of equal kind can
// be ordered; other combinations fall through to the unsupported error carrying the caller's op.
template <typename Cmp>
tl::expected<ReadyValue, BinaryOperationError> compare(const ReadyValue& a, const ReadyValue& b,
                                                       BinaryOpKind op, Cmp cmp) {
  if (auto x = as<Int>(a)) {
    if (auto y = as<Int>(b)) return make(bool{cmp(*x, *y)});
  } else if (auto x = as<double>(a)) {
    if (auto y = as<double>(b)) return make(bool{cmp(*x, *y)});
  } else if (auto* x = as<std::string>(a)) {
    // The three-way result of compare is tested against 0, so the same lambda serves numbers and
    // strings. Strings are ordered by unsigned bytes, which for UTF-8 is also code point order.
    if (auto* y = as<std::string>(b)) return make(bool{cmp(x->compare(*y), 0)});
  }
  return tl::unexpected(unsupported(op));
}

}  // namespace

tl::expected<ReadyValue, BinaryOperationError> lt(const ReadyValue& a, const ReadyValue& b) {
  return compare(a, b, BinaryOpKind::Lt, [](auto l, auto r) { return l < r; });
}
tl::expected<ReadyValue, BinaryOperationError> le(const ReadyValue& a, const ReadyValue& b) {
  return compare(a, b, BinaryOpKind::Le, [](auto l, auto r) { return l <= r; });
}
tl::expected<ReadyValue, BinaryOperationError> gt(const ReadyValue& a, const ReadyValue& b) {
  return compare(a, b, BinaryOpKind::Gt, [](auto l, auto r) { return l > r; });
}
tl::expected<ReadyValue, BinaryOperationError> ge(const ReadyValue& a, const ReadyValue& b) {
  return compare(a, b, BinaryOpKind::Ge, [](auto l, auto r) { return l >= r; });
}

// Returns one of the operands, not a Bool: 0 and 5 gives 0, while 2 and 5 gives 5. Both arguments
// are already evaluated, so any short-circuiting has to happen before this call.
ReadyValue logical_and(const ReadyValue& a, const ReadyValue& b) {
  return truthy(a) ? b : a;
}
ReadyValue logical_or(const ReadyValue& a, const ReadyValue& b) {
  return truthy(a) ? a : b;
}

// Membership test behind both In and NotIn. The argument order follows the operator, with the
// needle first and the container second.
tl::expected<bool, BinaryOperationError> contains_bool(const ReadyValue& needle,
                                                       const ReadyValue& container) {
  if (auto* hay = as<std::string>(container)) {
    auto* n = as<std::string>(needle);
    if (!n) return tl::unexpected(unsupported(BinaryOpKind::In));
    // Substring search; an empty needle is found at position 0 and so counts as contained.
    return hay->find(*n) != std::string::npos;
  }
  if (auto* list = as<List>(container)) {
    for (const auto& e : *list) {
      // The is_ready test must come first, since ready() is only meaningful for an element that
      // has its value. Elements still pending are passed over and never match.
      if (e.is_ready() && e.ready() == needle) return true;
    }
    return false;
  }
  if (auto* dict = as<Dict>(container)) {
    auto* n = as<std::string>(needle);
    // A needle that is not a string cannot be a key, so the answer is false rather than an error,
    // in contrast to the string case above.
    return n != nullptr && dict->find(*n) != nullptr;
  }
  return tl::unexpected(unsupported(BinaryOpKind::In));
}

// Single entry point that maps an operator to its function. Eq and Ne accept operands of different
// kinds, while arithmetic and ordering may return unsupported.
tl::expected<ReadyValue, BinaryOperationError> binary(BinaryOpKind kind, const ReadyValue& a,
                                                      const ReadyValue& b) {
  switch (kind) {
    case BinaryOpKind::Add:
      return add(a, b);
    case BinaryOpKind::Sub:
      return sub(a, b);
    case BinaryOpKind::Mul:
      return mul(a, b);
    case BinaryOpKind::Div:
      return div(a, b);
    case BinaryOpKind::FloorDiv:
      return floor_div(a, b);
    case BinaryOpKind::Mod:
      return modulo(a, b);
    case BinaryOpKind::Eq:
      return make(bool{a == b});
    case BinaryOpKind::Ne:
      return make(bool{!(a == b)});
    case BinaryOpKind::Lt:
      return lt(a, b);
    case BinaryOpKind::Le:
      return le(a, b);
    case BinaryOpKind::Gt:
      return gt(a, b);
    case BinaryOpKind::Ge:
      return ge(a, b);
    case BinaryOpKind::In:
      // map transforms only a successful bool, so an error from contains_bool passes through
      // unchanged. NotIn therefore negates the answer but not the failure.
      return contains_bool(a, b).map([](bool r) { return make(r); });
    case BinaryOpKind::NotIn:
      return contains_bool(a, b).map([](bool r) { return make(!r); });
    case BinaryOpKind::And:
      return logical_and(a, b);
    case BinaryOpKind::Or:
      return logical_or(a, b);
  }
  // Fallback for a kind outside the enumerators listed above.
  return tl::unexpected(unsupported(kind));
}

ReadyValue logical_not(const ReadyValue& v) {
  return make(!truthy(v));
}

tl::expected<ReadyValue, UnaryOperationError> negate(const ReadyValue& v) {
  if (auto x = as<Int>(v)) {
    // The minimum Int has no positive counterpart, so this check must come before the negation,
    // which would otherwise be undefined behaviour.
    if (*x == int_min) {
      return tl::unexpected(
          UnaryOperationError{UnaryOperationError::Kind::OutOfBounds, UnaryOpKind::Neg});
    }
    return make(Int{-*x});
  }
  // Negating a float only flips its sign and cannot overflow, so this skips the finite check.
  if (auto x = as<double>(v)) return make(-*x);
  return tl::unexpected(
      UnaryOperationError{UnaryOperationError::Kind::UnsupportedOperand, UnaryOpKind::Neg});
}

// The error variant separates a value that has no length from a length that cannot be represented.
tl::expected<std::int64_t, std::variant<LengthError, FromLengthError>> length(const ReadyValue& v) {
  std::uint64_t n;
  if (auto* s = as<std::string>(v)) {
    n = s->size();
  } else if (auto* l = as<List>(v)) {
    n = l->size();
  } else if (auto* d = as<Dict>(v)) {
    n = d->size();
  } else {
    return tl::unexpected(LengthError{});
  }
  // Sizes are unsigned 64-bit while the result is signed, so anything above the Int maximum is
  // refused before the cast instead of turning negative.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
    return tl::unexpected(FromLengthError{});
  }
  return static_cast<Int>(n);
}

// Returns a PromiseValue because list and dict elements may still be pending; only the string case
// builds a ready value itself. Strings and lists take an Int, dicts a String.
tl::expected<PromiseValue, IndexOperationError> index(const ReadyValue& object,
                                                      const ReadyValue& idx) {
  using K = IndexOperationError::Kind;
  if (auto* s = as<std::string>(object)) {
    auto i = as<Int>(idx);
    if (!i) return tl::unexpected(IndexOperationError{K::Unsupported});
    // String indexes count UTF-8 code points, not bytes. The total is needed first because a
    // negative index is resolved from the end.
    std::uint64_t chars = 0;
    for (std::size_t p = 0; p < s->size(); p += utf8_len(static_cast<unsigned char>((*s)[p]))) {
      ++chars;
    }
    std::uint64_t pos;
    if (!resolve_index(*i, chars, pos)) return tl::unexpected(IndexOperationError{K::OutOfRange});
    std::size_t p = 0;
    // Second walk, turning the character position into a byte offset. For "aé" and index -1, chars
    // is 2 and pos is 1, so p becomes 1 and len 2, which yields "é" whole. resolve_index
    // guarantees pos < chars, so p stays inside the string.
    for (std::uint64_t c = 0; c < pos; ++c) p += utf8_len(static_cast<unsigned char>((*s)[p]));
    std::size_t len = utf8_len(static_cast<unsigned char>((*s)[p]));
    return PromiseValue(ReadyValue::from_string(s->substr(p, len)));
  }
  if (auto* l = as<List>(object)) {
    auto i = as<Int>(idx);
    if (!i) return tl::unexpected(IndexOperationError{K::Unsupported});
    std::uint64_t pos;
    if (!resolve_index(*i, l->size(), pos)) {
      return tl::unexpected(IndexOperationError{K::OutOfRange});
    }
    // resolve_index has already ensured pos < l->size(), so the element access needs no further
    // check.
    return (*l)[pos];
  }
  if (auto* d = as<Dict>(object)) {
    auto* k = as<std::string>(idx);
    if (!k) return tl::unexpected(IndexOperationError{K::Unsupported});
    if (auto* e = d->find(*k)) return *e;
    return tl::unexpected(IndexOperationError{K::KeyMissing});
  }
  return tl::unexpected(IndexOperationError{K::Unsupported});
}

// Attribute access is a dict lookup by name, so any other kind of receiver is Unsupported. It
// differs from index in the error for an absent key.
tl::expected<PromiseValue, DotOperationError> dot(const ReadyValue& object,
                                                  std::string_view attribute) {
  auto* d = as<Dict>(object);
  if (!d) return tl::unexpected(DotOperationError{DotOperationError::Kind::Unsupported});
  if (auto* e = d->find(attribute)) return *e;
  return tl::unexpected(DotOperationError{DotOperationError::Kind::AttributeMissing});
}

// Builds a new list and leaves the receiver as it was; the caller must use the returned value.
tl::expected<ReadyValue, ListAppendError> list_append(const ReadyValue& list, PromiseValue item) {
  auto* l = as<List>(list);
  if (!l) return tl::unexpected(ListAppendError{ListAppendError::Kind::NotAList});
  // The item ends up one level below the new list, hence the + 1. An item whose depth already
  // equals max_value_depth is refused; one level less is accepted. Existing elements keep their
  // level and are not measured again.
  if (vm_runtime_core::value_depth(item) + 1 > vm_runtime_core::max_value_depth) {
    return tl::unexpected(ListAppendError{ListAppendError::Kind::OutOfBounds});
  }
  List r;
  r.reserve(l->size() + 1);
  r.insert(r.end(), l->begin(), l->end());
  r.push_back(std::move(item));
  return ReadyValue::from_list(std::move(r));
}

tl::expected<ReadyValue, MakeListError> make_list(std::vector<PromiseValue> items) {
  // Every item is measured before the vector is moved into the list, so a failure returns without
  // building anything. An empty vector passes and gives an empty list.
  for (const auto& item : items) {
    if (vm_runtime_core::value_depth(item) + 1 > vm_runtime_core::max_value_depth) {
      return tl::unexpected(MakeListError{MakeListError::Kind::OutOfBounds});
    }
  }
  return ReadyValue::from_list(List(std::move(items)));
}

tl::expected<ReadyValue, MakeDictError> make_dict(
    std::vector<std::pair<std::string, PromiseValue>> entries) {
  Dict d;
  for (auto& [key, value] : entries) {
    // Depth has to be read before the value is moved into the dict. On failure the partly filled
    // dict is simply dropped, along with the entries already moved into it.
    if (vm_runtime_core::value_depth(value) + 1 > vm_runtime_core::max_value_depth) {
      return tl::unexpected(MakeDictError{MakeDictError::Kind::OutOfBounds});
    }
    // Entries are inserted in order, so a later duplicate key replaces the earlier value instead
    // of failing.
    d.insert_or_assign(std::move(key), std::move(value));
  }
  return ReadyValue::from_dict(std::move(d));
}

tl::expected<PromiseValue, MakeExceptionError> make_exception(std::string type_id,
                                                              PromiseValue details) {
  // An exception counts as one nesting level around its details, so it obeys the same limit as
  // lists and dicts. The result is a PromiseValue, unlike the ReadyValue from the other
  // constructors.
  if (vm_runtime_core::value_depth(details) + 1 > vm_runtime_core::max_value_depth) {
    return tl::unexpected(MakeExceptionError{MakeExceptionError::Kind::OutOfBounds});
  }
  return PromiseValue::make_exception(std::move(type_id), std::move(details));
}

}  // namespace trelvon::vm_interpreter_pureset::value
