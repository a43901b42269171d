/*
 * Formats the register and promise errors as debug text, and copies a list of registers out of a
 * register file, giving up at the first one that cannot be read.
 */
#include <trelvon/vm_interpreter_utils/registers.hpp>

#include <fmt/format.h>

namespace trelvon::vm_interpreter_utils {

std::string RegisterOutOfRangeError::debug() const {
  // Doubled braces print as single ones: register 5 reads as "RegisterOutOfRange { register: r5,
  // ...".
  return fmt::format("RegisterOutOfRange {{ register: r{}, register_count: {} }}",
                     register_id.value, register_count);
}

std::string UnresolvedPromiseError::debug() const {
  return fmt::format("UnresolvedPromiseError {{ promise_state_id: PromiseStateId({}) }}",
                     promise_state_id.value);
}

tl::expected<std::vector<PromiseValue>, WithRegisterValuesError> with_register_values(
    const Registers& regs, const std::vector<RegisterId>& ids) {
  std::vector<PromiseValue> values;
  values.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto read = read_register(regs, ids[i]);
    if (read.out_of_range()) {
      // The position is the index within ids, not the register number.
      return tl::unexpected(
          WithRegisterValuesError{WithRegisterValuesError::Kind::OutOfRange, i, ids[i]});
    }
    if (read.empty()) {
      return tl::unexpected(
          WithRegisterValuesError{WithRegisterValuesError::Kind::Empty, i, ids[i]});
    }
    // value() dereferences the slot and its optional, so both checks must come first.
    values.push_back(read.value());
  }
  return values;
}

}  // namespace trelvon::vm_interpreter_utils
