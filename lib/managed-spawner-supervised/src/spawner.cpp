/*
 * Turns a component's type-erased error into a `ReportError`, keeping the original error on top
 * and passing `at` on.
 */
#include <trelvon/managed_spawner_supervised/spawner.hpp>

namespace trelvon::managed_spawner_supervised {

report_error::ReportError ErrorConverter::from_any_error(managed_spawner::AnyError error,
                                                         std::source_location at) {
  return report_error::ReportError(error.to_report(at));
}

}  // namespace trelvon::managed_spawner_supervised
