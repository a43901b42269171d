#include "loops.hpp"

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace trelvon::workload_pinning_manager {

namespace {

const log::Logger logger{"trelvon_workload_pinning_manager"};

struct Panicked {
  std::string loop;
  std::string message() const { return loop + " panicked"; }
};

// Runs `body`, logging and recording an exception that escapes it.
template <typename F>
void guarded(const char* loop, bool& panicked, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    panicked = true;
    logger.error("pinning manager loop panicked", {{"loop", loop}, {"error", e.what()}});
  } catch (...) {
    panicked = true;
    logger.error("pinning manager loop panicked", {{"loop", loop}});
  }
}

}  // namespace

tl::expected<void, report_error::ReportError> run(Params params) {
  if (!params.room) params.room = std::make_shared<Room>(params.max_pinned, *params.clock);
  logger.info("workload manager starting",
              {{"max_pinned", params.room->configured()},
               {"pinning_ttl_ms", params.pinning_ttl.count()},
               {"pinning_heartbeat_ms", params.pinning_heartbeat.count()}});
  // Accepted as configured, but such a pin may lapse before it is refreshed, or is fenced as
  // soon as it is tracked.
  if (params.pinning_heartbeat >= params.pinning_ttl) {
    logger.warn("pinning heartbeat is not shorter than the pinning time-to-live",
                {{"pinning_heartbeat_ms", params.pinning_heartbeat.count()},
                 {"pinning_ttl_ms", params.pinning_ttl.count()}});
  }
  if (params.fencing_margin >= params.pinning_ttl) {
    logger.warn("pinning fencing margin is not shorter than the pinning time-to-live",
                {{"fencing_margin_ms", params.fencing_margin.count()},
                 {"pinning_ttl_ms", params.pinning_ttl.count()}});
  }

  auto [unpin_tx, unpin_rx] = task_kit::unbounded_queue<UnpinRequest>();
  auto [batch_tx, batch_rx] = task_kit::bounded_queue<detail::PinnedBatch>(1);
  auto [count_tx, count_rx] = task_kit::unbounded_queue<detail::PinnedCount>();
  auto [release_tx, release_rx] = task_kit::unbounded_queue<detail::ReleaseRequest>();
  auto [refresh_tx, refresh_rx] = task_kit::unbounded_queue<detail::RefreshRequest>();
  auto [answer_tx, answer_rx] = task_kit::unbounded_queue<detail::RefreshAnswer>();
  const task_kit::CancellationToken polling = params.stop_polling.child();
  // Cancelled by the caller, or here when the unpin loop gives up: handed-back pins can no
  // longer be written, so the task ends and every pin is fenced.
  const task_kit::CancellationToken maintenance_stop = params.stop_maintenance.child();
  // Cancelled once the poll loop has ended: it claims nothing after that.
  const task_kit::CancellationToken poll_ended;

  RunOutcome outcome;
  bool poll_panicked = false;
  bool maintenance_panicked = false;
  bool unpin_panicked = false;
  bool abandoned_refresh = false;
  std::optional<task_kit::SpawnError> spawn_error;

  // The refresh thread ends when the maintenance loop drops its request sender. It is not
  // joined: a statement the maintenance loop gave up on may keep it for as long as the
  // database holds that statement, and the task's end does not wait for it (it owns nothing of
  // this frame). `ended` is cancelled once it has ended.
  struct RefreshThread {
    std::atomic<bool> panicked{false};
    task_kit::CancellationToken ended;
  };
  auto refresh_state = std::make_shared<RefreshThread>();
  detail::RefreshLoop refresher{params.backend, std::move(refresh_rx), std::move(answer_tx),
                                params.node_id};
  auto refresh_thread = task_kit::spawn_detached(
      {"pinning refresh"}, [state = refresh_state, refresher = std::move(refresher)]() mutable {
        auto ended = state->ended.drop_guard();
        bool panicked = false;
        guarded("refresh", panicked, [&] { refresher.run(); });
        { auto done = std::move(refresher); }
        state->panicked = panicked;
      });
  if (!refresh_thread) spawn_error = refresh_thread.error();

  detail::MaintenanceLoop maintenance{
      std::move(batch_rx),  std::move(unpin_rx),   release_tx,       std::move(refresh_tx),
      std::move(answer_rx), std::move(count_tx),   maintenance_stop, params.pinning_heartbeat,
      params.pinning_ttl,   params.fencing_margin, params.node_id,   params.clock};
  // The wrapper: whatever way it ends, the poll loop stops, the still-tracked pins are
  // released and its senders of the release queue are gone.
  auto maintenance_thread = task_kit::Thread::spawn(
      {"pinning maint"}, [&, guard = polling.drop_guard(), maintenance = std::move(maintenance),
                          wrapper_tx = std::move(release_tx)]() mutable {
        guarded("maintenance", maintenance_panicked, [&] {
          auto result = maintenance.run();
          abandoned_refresh = maintenance.abandoned_refresh;
          // The poll loop is stopped before the queues it shares with this loop close, so
          // that it takes their closing for the stop it is.
          polling.cancel();
          { auto done = std::move(maintenance); }
          if (!result) {
            auto& [error, releases] = result.error();
            if (!releases.empty()) {
              // A claim pass still running may claim these rows again the moment they are
              // released, with nobody left to track the new pins: release them only once the
              // poll loop has ended.
              (void)poll_ended.wait();
              logger.debug("releasing pinnings on shutdown");
            }
            for (const detail::ReleaseRequest& r : releases) (void)wrapper_tx.try_send(r);
            outcome.maintenance_error = std::move(error);
          }
        });
        { auto done = std::move(wrapper_tx); }
      });
  if (!maintenance_thread && !spawn_error) spawn_error = maintenance_thread.error();

  detail::PollLoop poll{params.node_id,
                        params.backend,
                        std::move(params.pinned_batches),
                        std::move(unpin_tx),
                        std::move(batch_tx),
                        std::move(count_rx),
                        polling,
                        params.room,
                        params.pinning_ttl,
                        params.poll_interval,
                        params.clock,
                        params.newest_snapshot_format};
  auto poll_thread = task_kit::Thread::spawn(
      {"pinning poll"}, [&, poll = std::move(poll), ended = poll_ended.drop_guard()]() mutable {
        guarded("poll", poll_panicked, [&] {
          auto result = poll.run();
          { auto done = std::move(poll); }
          if (!result) outcome.poll_error = std::move(result.error());
        });
        { auto done = std::move(ended); }
      });
  if (!poll_thread && !spawn_error) spawn_error = poll_thread.error();

  detail::UnpinLoop unpin{params.backend, std::move(release_rx), params.unpin_retry_delay,
                          params.node_id, params.clock,          params.newest_snapshot_format};
  guarded("unpin", unpin_panicked, [&] {
    auto result = unpin.run();
    if (!result) outcome.unpin_error = std::move(result.error());
  });
  { auto done = std::move(unpin.releases); }
  // Pins handed back from now on could not be written: stop claiming and driving.
  const bool unpin_gave_up = outcome.unpin_error.has_value() || unpin_panicked;
  if (unpin_gave_up) {
    polling.cancel();
    maintenance_stop.cancel();
  }

  if (poll_thread) poll_thread->join();
  if (maintenance_thread) maintenance_thread->join();
  // With no statement left in flight the refresh thread is ending (its request queue has
  // closed); one still inside an abandoned statement is left to end on its own.
  if (refresh_thread && !abandoned_refresh) (void)refresh_state->ended.wait();
  const bool refresh_panicked = refresh_state->panicked.load();

  // The maintenance loop's forced stop that the unpin loop's end caused is no failure of its
  // own: the report names the unpin loop.
  if (unpin_gave_up && !params.stop_maintenance.is_cancelled() && outcome.maintenance_error &&
      outcome.maintenance_error->get<MaintenanceError::ForceShutdown>() != nullptr) {
    outcome.maintenance_error.reset();
  }

  if (spawn_error)
    return tl::unexpected(report_error::ReportError(report_error::Report::from(*spawn_error)));
  for (auto [panicked, loop] :
       {std::pair{poll_panicked, "poll loop"}, std::pair{maintenance_panicked, "maintenance loop"},
        std::pair{unpin_panicked, "unpin loop"}, std::pair{refresh_panicked, "refresh loop"}}) {
    if (panicked) {
      return tl::unexpected(report_error::ReportError(report_error::Report::from(Panicked{loop})));
    }
  }
  if (!outcome.any_failed()) return {};
  return tl::unexpected(report_error::ReportError(report_error::Report::from(std::move(outcome))));
}

}  // namespace trelvon::workload_pinning_manager
