// The completions acker: deletes the completion rows whose settlement a VM has stored in a
// snapshot (task "durable action completions acker"). See the generic loop for batching,
// back-off and the shutdown grace.
#pragma once

#include <trelvon/action_completions_reconciler/common.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/task_kit/queue.hpp>

namespace trelvon::action_completions_reconciler::acker {

void run(task_kit::Receiver<CompletionKey>& keys, const backend_postgres::PostgresBackend& backend,
         const task_kit::CancellationToken& stop, task_kit::Duration grace);

}  // namespace trelvon::action_completions_reconciler::acker
