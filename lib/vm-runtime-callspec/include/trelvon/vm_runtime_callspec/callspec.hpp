// The entry call of a new instance: the function to run and its argument values in parameter
// order.
#pragma once

#include <trelvon/vm_bytecode_core/ids.hpp>
#include <trelvon/vm_value/value.hpp>

#include <vector>

namespace trelvon::vm_runtime_callspec {

struct CallSpec {
  vm_bytecode_core::FunctionId function_id;
  std::vector<vm_value::PromiseValue> args;
};

}  // namespace trelvon::vm_runtime_callspec
