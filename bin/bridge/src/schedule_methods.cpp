// The schedule methods of BridgeService: RegisterSchedule, UpdateScheduleStatus, DeleteSchedule
// and ListSchedules.
#include "bridge_service.hpp"
#include "statuses.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/log/log.hpp>
#include <trelvon/scheduler_convert_proto/convert.hpp>

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace trelvon::bridge {
namespace {

const log::Logger logger{"trelvon_bridge::schedules"};

using grpc_frame::Status;
using grpc_frame::StatusCode;
using scheduler_convert_proto::Converter;
using workflow_service_scheduler::ScheduleStatus;

// Stands for a statement that succeeded but touched 0 rows; a database failure takes the
// `store_failure` path instead.
Status no_such_schedule() {
  return {StatusCode::not_found, "no such schedule"};
}

// Runs `job` with the call on one of the pool's workers; an exception escaping it is logged and
// fails the call.
template <typename Call, typename Job>
void on_worker(task_kit::WorkerPool& pool, std::string_view method, Call call, Job job) {
  // The call is shared because two places may have to answer it: the job on the worker and, when
  // `submit` does not take the job, the last line here. Moved into the lambda alone, it would be
  // out of reach once submission failed.
  auto shared = std::make_shared<Call>(std::move(call));
  // `method` is captured as a view, so its text must outlive the queued job; the callers in this
  // file pass string literals.
  auto submitted = pool.submit([method, shared, job = std::move(job)]() mutable {
    try {
      job(*shared);
      // Leaves before the `fail` below, which is therefore reached only from one of the two
      // handlers.
      return;
    } catch (const std::exception& e) {
      logger.error("call failed with an exception", {{"method", method}, {"error", e.what()}});
    } catch (...) {
      logger.error("call failed with an exception", {{"method", method}, {"error", "unknown"}});
    }
    shared->fail(internal(fmt::format("{} failed unexpectedly", method)));
  });
  // A job that was not accepted will not answer the call, so it is answered here on the submitting
  // thread.
  if (!submitted) shared->fail(internal("the bridge is shutting down"));
}

void set_time(google::protobuf::Timestamp& out, timestamp::UtcMicros at) {
  const auto wire = scheduler_convert_proto::wire_time(at);
  out.set_seconds(wire.seconds);
  out.set_nanos(wire.nanos);
}

}  // namespace

// Checks run from the cheapest to the dearest, and all of them before the store is entered,
// because `store->register_schedule` compiles and stores the workflow first. The job captures a
// copy of `store_` and not `this`, so a queued job does not reach back into the service object.
void BridgeService::register_schedule(
    UnaryCall<m::RegisterScheduleRequest, m::RegisterScheduleResponse> call) {
  if (!store_) return call.fail(memory_mode());
  on_worker(*pool_, "RegisterSchedule", std::move(call), [store = store_](auto& call) {
    const auto& request = call.request();
    // Protobuf reads an absent submessage as a default one, so without these presence checks an
    // omitted registration or schedule would go on as an empty one.
    if (!request.has_registration()) return call.fail(invalid("registration missing"));
    if (!request.has_schedule()) return call.fail(invalid("schedule missing"));
    if (request.schedule_name().empty()) return call.fail(invalid("schedule_name missing"));
    if (auto refused = unstorable_text("schedule_name", request.schedule_name())) {
      return call.fail(std::move(*refused));
    }
    if (auto refused = unindexable_schedule_name(request.schedule_name())) {
      return call.fail(std::move(*refused));
    }
    if (auto refused = unstorable_text(request.registration())) {
      return call.fail(std::move(*refused));
    }
    // Converted ahead of the store call, so a schedule that cannot be converted is refused while
    // no executable has been written for it.
    auto definition = Converter::to_stored(request.schedule());
    if (!definition) return call.fail(invalid(definition.error().message()));
    auto first =
        store->register_schedule(request.schedule_name(), *definition, request.registration());
    if (!first) {
      // The error has two alternatives. ScheduleRefused becomes invalid_argument with its bare
      // text; StoreError goes through `store_failure`, which also yields invalid_argument when
      // `refused` is set. A workflow that does not compile thus answers "register schedule:
      // compile and store: compilation: ...".
      if (const auto* refused = std::get_if<ScheduleRefused>(&first.error())) {
        return call.fail(invalid(refused->text));
      }
      const auto& failed = std::get<StoreError>(first.error());
      return call.fail(store_failure(failed, "register schedule"));
    }
    m::RegisterScheduleResponse response;
    set_time(*response.mutable_next_run_at(), *first);
    call.respond(response);
  });
}

void BridgeService::update_schedule_status(
    UnaryCall<m::UpdateScheduleStatusRequest, grpc_frame::Empty> call) {
  if (!store_) return call.fail(memory_mode());
  on_worker(*pool_, "UpdateScheduleStatus", std::move(call), [store = store_](auto& call) {
    const auto& request = call.request();
    if (auto refused = unstorable_text("schedule_name", request.schedule_name())) {
      return call.fail(std::move(*refused));
    }
    // The converter takes the raw enum number, so a value it does not accept is refused here and
    // does not reach the store.
    auto status = Converter::status_from_wire(static_cast<int>(request.status()));
    if (!status) return call.fail(invalid(status.error().message()));
    auto changed = store->update_schedule_status(request.schedule_name(), *status);
    if (!changed) {
      return call.fail(store_failure(changed.error(), "update schedule status"));
    }
    // The statement itself worked; a count of 0 means that no row bears this name.
    if (*changed == 0) return call.fail(no_such_schedule());
    call.respond(grpc_frame::Empty{});
  });
}

void BridgeService::delete_schedule(UnaryCall<m::DeleteScheduleRequest, grpc_frame::Empty> call) {
  if (!store_) return call.fail(memory_mode());
  on_worker(*pool_, "DeleteSchedule", std::move(call), [store = store_](auto& call) {
    if (auto refused = unstorable_text("schedule_name", call.request().schedule_name())) {
      return call.fail(std::move(*refused));
    }
    auto deleted = store->delete_schedule(call.request().schedule_name());
    if (!deleted) {
      return call.fail(store_failure(deleted.error(), "delete schedule"));
    }
    if (*deleted == 0) return call.fail(no_such_schedule());
    call.respond(grpc_frame::Empty{});
  });
}

void BridgeService::list_schedules(
    UnaryCall<m::ListSchedulesRequest, m::ListSchedulesResponse> call) {
  if (!store_) return call.fail(memory_mode());
  on_worker(*pool_, "ListSchedules", std::move(call), [store = store_](auto& call) {
    std::optional<ScheduleStatus> filter;
    // A status the converter does not accept leaves the filter unset here and is no error, whereas
    // UpdateScheduleStatus fails the call for it.
    if (auto status = Converter::status_from_wire(static_cast<int>(call.request().status_filter())))
      filter = *status;
    auto listed = store->list_schedules(filter);
    if (!listed) {
      return call.fail(store_failure(listed.error(), "list schedules"));
    }
    m::ListSchedulesResponse response;
    for (const auto& schedule : *listed) {
      // `add_schedules` returns an element owned by the response, which is filled in place, in the
      // order the store returned.
      m::ScheduleInfo& info = *response.add_schedules();
      info.set_schedule_name(schedule.schedule_name);
      info.set_workflow_name(schedule.workflow_name);
      // One definition that cannot be converted fails the whole listing: the entries built so far
      // are dropped with the response, and the client does not get a partial list.
      if (auto ok = Converter::to_wire(schedule.definition, *info.mutable_definition()); !ok) {
        return call.fail(internal(ok.error().message()));
      }
      info.set_status(static_cast<m::ScheduleStatus>(Converter::status_to_wire(schedule.status)));
      set_time(*info.mutable_next_run_at(), schedule.next_run_at);
      // A schedule without a last instance is sent with an empty string.
      info.set_last_instance_id(schedule.last_instance_id ? schedule.last_instance_id->to_string()
                                                          : std::string());
    }
    call.respond(response);
  });
}

}  // namespace trelvon::bridge
