#pragma once

#include <trelvon/vm_driver/driver.hpp>

#include <cstdint>

namespace trelvon::observability_events_payload {
// The position of a driver stop among the stop reasons.
std::uint8_t stop_member(vm_driver::Error::Kind k);
}  // namespace trelvon::observability_events_payload
