// overloaded{lambdas...}: one visitor out of several lambdas, for std::visit.
#pragma once

namespace trelvon::vm_compiler_for_ast_old {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace trelvon::vm_compiler_for_ast_old
