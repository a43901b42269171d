// The debug listing of an executable, for golden tests:
//   f0 regs=3
//     s0:
//       PureSet(LoadConst { dst: r2, value: None })
#pragma once

#include <string>

#include <trelvon/vm_compiler_for_ast_old/bytecode.hpp>

namespace trelvon::vm_compiler_for_ast_old::testing {

inline std::string listing(const Function& f, std::size_t id) {
  std::string out = "f" + std::to_string(id) + " regs=" + std::to_string(f.num_regs) + "\n";
  for (std::size_t s = 0; s < f.states.size(); ++s) {
    out += "  s" + std::to_string(s) + ":\n";
    for (const auto& i : f.states[s].instructions) out += "    " + i.debug() + "\n";
  }
  return out;
}

inline std::string listing(const Executable& exe) {
  std::string out;
  for (std::size_t i = 0; i < exe.functions.size(); ++i) out += listing(exe.functions[i], i);
  return out;
}

}  // namespace trelvon::vm_compiler_for_ast_old::testing
