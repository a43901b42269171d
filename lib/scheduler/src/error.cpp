/*
 * Turns the error that ended the loop into text, combining a label for the failed statement with
 * what the wrapped store error says about itself.
 */
#include <trelvon/scheduler/error.hpp>

namespace trelvon::scheduler {
namespace {

// Both alternatives name their member `error`, which lets one generic lambda serve them; the
// returned reference points into v.
const backend_postgres::Error& cause(const Error::Variant& v) {
  return std::visit([](const auto& c) -> const backend_postgres::Error& { return c.error; }, v);
}

}  // namespace

std::string Error::message() const {
  const std::string prefix =
      get<Poll>() != nullptr ? "polling due schedules: " : "registering scheduled VM runtimes: ";
  return prefix + cause(v_).message();
}

std::vector<std::string> Error::causes() const {
  const backend_postgres::Error& e = cause(v_);
  std::vector<std::string> out{e.message()};
  for (auto& c : e.causes()) out.push_back(c);
  return out;
}

std::string Error::debug() const {
  const std::string name = get<Poll>() != nullptr ? "Poll" : "Register";
  return name + "(" + cause(v_).debug() + ")";
}

}  // namespace trelvon::scheduler
