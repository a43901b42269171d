/*
 * Turns the errors of the poll, maintenance and unpin loops into text: a readable message, a list
 * of underlying causes and a debug form. Errors that wrap a backend error prefix its text and
 * expose its causes; the others have fixed texts and no causes. RunOutcome joins whatever errors
 * the loops left into one line.
 */
#include <trelvon/workload_pinning_manager/error.hpp>

#include <fmt/format.h>

namespace trelvon::workload_pinning_manager {

namespace {
// Merges several lambdas into one visitor, with overload resolution picking the one for the held
// alternative. None of the visitors below has a catch-all, so an alternative without a matching
// lambda fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// The backend error's own message comes first, then its causes, outermost wrapper excluded: for
// "poll: X" the list starts with "X".
std::vector<std::string> chain(const backend_postgres::Error& e) {
  std::vector<std::string> out{e.message()};
  for (auto& c : e.causes()) out.push_back(c);
  return out;
}
}  // namespace

std::string PollLoopError::message() const {
  return std::visit(
      overloaded{
          [](const Poll& p) { return "poll: " + p.error.message(); },
          [](const MaintenanceClosed&) { return std::string("maintenance loop closed"); },
          [](const MaintenanceNotAcknowledged&) {
            return std::string("maintenance loop did not acknowledge batch");
          },
          [](const PinnedHandleReceiverClosed&) {
            return std::string("pinned handle receiver closed");
          },
      },
      v_);
}

std::vector<std::string> PollLoopError::causes() const {
  if (const auto* p = get<Poll>()) return chain(p->error);
  return {};
}

std::string PollLoopError::debug() const {
  return std::visit(overloaded{
                        [](const Poll& p) { return "Poll(" + p.error.debug() + ")"; },
                        [](const MaintenanceClosed&) { return std::string("MaintenanceClosed"); },
                        [](const MaintenanceNotAcknowledged&) {
                          return std::string("MaintenanceNotAcknowledged");
                        },
                        [](const PinnedHandleReceiverClosed&) {
                          return std::string("PinnedHandleReceiverClosed");
                        },
                    },
                    v_);
}

std::string MaintenanceError::message() const {
  if (const auto* r = get<Refresh>()) return "refresh pinnings: " + r->error.message();
  if (get<RefreshThreadEnded>() != nullptr) return "refresh thread ended";
  // Reached by elimination, so an alternative added to this error would be reported as a forced
  // shutdown until it gets its own test here and in `debug`.
  return "maintenance loop force shutdown";
}

std::vector<std::string> MaintenanceError::causes() const {
  if (const auto* r = get<Refresh>()) return chain(r->error);
  return {};
}

std::string MaintenanceError::debug() const {
  if (const auto* r = get<Refresh>()) return "Refresh(" + r->error.debug() + ")";
  if (get<RefreshThreadEnded>() != nullptr) return "RefreshThreadEnded";
  return "ForceShutdown";
}

std::string RunOutcome::message() const {
  std::vector<std::string> parts;
  if (poll_error) parts.push_back("poll loop: " + poll_error->message());
  if (maintenance_error) parts.push_back("maintenance loop: " + maintenance_error->message());
  if (unpin_error) parts.push_back("unpin loop: " + unpin_error->message());
  if (parts.empty()) return "no loop failed";
  // With a closed maintenance loop and an unpin error X this gives "poll loop: maintenance loop
  // closed; unpin loop: X".
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string RunOutcome::debug() const {
  // An absent error prints as None, a present one as, for example, Some(MaintenanceClosed).
  auto opt = [](const auto& e) { return e ? "Some(" + e->debug() + ")" : std::string("None"); };
  return fmt::format("RunOutcome {{ poll_error: {}, maintenance_error: {}, unpin_error: {} }}",
                     opt(poll_error), opt(maintenance_error), opt(unpin_error));
}

}  // namespace trelvon::workload_pinning_manager
