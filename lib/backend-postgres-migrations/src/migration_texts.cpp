// The engine's schema migrations, in order. A text that has been applied anywhere never
// changes again (its checksum is stored); new changes are appended as new versions.
#include <trelvon/backend_postgres_migrations/migrations.hpp>

namespace trelvon::backend_postgres_migrations {
namespace {

constexpr const char* m0001 = R"sql(CREATE EXTENSION IF NOT EXISTS pgcrypto;

CREATE TABLE workflow_versions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_name TEXT NOT NULL,
    dag_hash TEXT NOT NULL,
    program BYTEA NOT NULL,
    concurrent BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (workflow_name, dag_hash)
);
CREATE INDEX idx_workflow_versions_name ON workflow_versions (workflow_name);

CREATE TABLE runner_graph_updates (
    id BIGSERIAL PRIMARY KEY,
    instance_id UUID NOT NULL,
    state BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE runner_actions_done (
    id BIGSERIAL PRIMARY KEY,
    node_id UUID NOT NULL,
    action_name TEXT NOT NULL,
    attempt INTEGER NOT NULL DEFAULT 0,
    result BYTEA,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE runner_instances (
    instance_id UUID PRIMARY KEY,
    entry_node UUID NOT NULL,
    state BYTEA,
    result BYTEA,
    error BYTEA,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE runner_instances_done (
    instance_id UUID PRIMARY KEY,
    result BYTEA,
    error BYTEA,
    completed_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE queued_instances (
    instance_id UUID PRIMARY KEY,
    payload BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE TABLE workflow_schedules (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    workflow_name TEXT NOT NULL UNIQUE,
    schedule_type TEXT NOT NULL,
    cron_expression TEXT,
    interval_seconds BIGINT,
    status TEXT NOT NULL DEFAULT 'active',
    next_run_at TIMESTAMPTZ,
    last_run_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX idx_schedules_due ON workflow_schedules (next_run_at) WHERE status = 'active';

CREATE TABLE worker_status (
    pool_id UUID NOT NULL,
    worker_id BIGINT NOT NULL,
    throughput_per_minute DOUBLE PRECISION NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (pool_id, worker_id)
);
)sql";

constexpr const char* m0002 =
    R"sql(ALTER TABLE runner_actions_done RENAME COLUMN node_id TO execution_id;
ALTER TABLE runner_actions_done DROP COLUMN action_name;
)sql";

constexpr const char* m0003 = R"sql(ALTER TABLE queued_instances
    ADD COLUMN scheduled_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD COLUMN lock_uuid UUID,
    ADD COLUMN lock_expires_at TIMESTAMPTZ;
CREATE INDEX idx_queued_instances_scheduled_at ON queued_instances (scheduled_at);
CREATE INDEX idx_queued_instances_lock_expires_at ON queued_instances (lock_expires_at);
)sql";

constexpr const char* m0004 =
    R"sql(ALTER TABLE workflow_versions RENAME COLUMN dag_hash TO workflow_version;
ALTER TABLE workflow_versions ADD COLUMN ir_hash TEXT;
UPDATE workflow_versions SET ir_hash = workflow_version WHERE ir_hash IS NULL;
ALTER TABLE workflow_versions ALTER COLUMN ir_hash SET NOT NULL;
ALTER TABLE workflow_versions DROP CONSTRAINT workflow_versions_workflow_name_dag_hash_key;
ALTER TABLE workflow_versions
    ADD CONSTRAINT workflow_versions_workflow_name_version_key
    UNIQUE (workflow_name, workflow_version);
)sql";

constexpr const char* m0005 =
    R"sql(ALTER TABLE runner_instances ADD COLUMN workflow_version_id UUID;
CREATE INDEX idx_runner_instances_workflow_version_id
    ON runner_instances (workflow_version_id);
)sql";

constexpr const char* m0006 = R"sql(DROP TABLE runner_graph_updates;
DROP TABLE runner_instances_done;
)sql";

constexpr const char* m0007 = R"sql(ALTER TABLE runner_instances ADD COLUMN schedule_id UUID;
CREATE INDEX idx_runner_instances_schedule_id ON runner_instances (schedule_id);
)sql";

constexpr const char* m0008 = R"sql(ALTER TABLE runner_actions_done
    ADD COLUMN status TEXT NOT NULL DEFAULT 'completed',
    ADD COLUMN started_at TIMESTAMPTZ,
    ADD COLUMN completed_at TIMESTAMPTZ,
    ADD COLUMN duration_ms BIGINT,
    ADD CONSTRAINT runner_actions_done_status_check
        CHECK (status IN ('completed', 'failed', 'timed_out'));
CREATE INDEX idx_runner_actions_done_status ON runner_actions_done (status);
)sql";

constexpr const char* m0009 = R"sql(ALTER TABLE runner_instances
    ADD COLUMN workflow_name TEXT,
    ADD COLUMN current_status TEXT;
ALTER TABLE queued_instances
    ADD COLUMN workflow_name TEXT,
    ADD COLUMN current_status TEXT;

UPDATE runner_instances r
SET workflow_name = v.workflow_name
FROM workflow_versions v
WHERE v.id = r.workflow_version_id;
UPDATE runner_instances
SET current_status = CASE
    WHEN error IS NOT NULL THEN 'failed'
    WHEN result IS NOT NULL THEN 'completed'
    ELSE 'running'
END;
UPDATE queued_instances q
SET workflow_name = r.workflow_name
FROM runner_instances r
WHERE r.instance_id = q.instance_id;
UPDATE queued_instances SET current_status = 'queued';

ALTER TABLE runner_instances
    ADD CONSTRAINT runner_instances_current_status_check
    CHECK (current_status IN ('queued', 'running', 'completed', 'failed'));
ALTER TABLE queued_instances
    ADD CONSTRAINT queued_instances_current_status_check
    CHECK (current_status IN ('queued', 'running', 'completed', 'failed'));
CREATE INDEX idx_runner_instances_workflow_name ON runner_instances (workflow_name);
CREATE INDEX idx_runner_instances_current_status ON runner_instances (current_status);
CREATE INDEX idx_queued_instances_workflow_name ON queued_instances (workflow_name);
CREATE INDEX idx_queued_instances_current_status ON queued_instances (current_status);
)sql";

constexpr const char* m0010 = R"sql(CREATE INDEX idx_runner_instances_running
    ON runner_instances (created_at) WHERE current_status = 'running';
CREATE INDEX idx_queued_instances_unlocked
    ON queued_instances (scheduled_at) WHERE lock_uuid IS NULL;
ALTER TABLE runner_instances SET (
    autovacuum_vacuum_scale_factor = 0.05,
    autovacuum_analyze_scale_factor = 0.02
);
)sql";

constexpr const char* m0011 =
    R"sql(UPDATE runner_instances SET state = ''::bytea WHERE state IS NULL;
ALTER TABLE runner_instances ALTER COLUMN state SET NOT NULL;
)sql";

constexpr const char* m0012 = R"sql(CREATE TABLE vm_runtime_snapshots (
    vm_id UUID PRIMARY KEY,
    executable_id UUID NOT NULL,
    snapshot BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
)sql";

constexpr const char* m0013 = R"sql(CREATE TABLE workload_pinnings (
    instance_id UUID PRIMARY KEY
        REFERENCES vm_runtime_snapshots (vm_id) ON DELETE CASCADE,
    node_id UUID,
    expires_at TIMESTAMPTZ,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT workload_pinnings_node_expiry_paired
        CHECK ((node_id IS NULL) = (expires_at IS NULL))
);
)sql";

constexpr const char* m0014 = R"sql(CREATE TABLE vm_execution_results (
    vm_id UUID PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    result BYTEA,
    error BYTEA,
    CONSTRAINT vm_execution_results_xor CHECK (
        (result IS NOT NULL AND error IS NULL)
        OR (result IS NULL AND error IS NOT NULL)
    )
);
)sql";

constexpr const char* m0015 = R"sql(CREATE TABLE vm_executables (
    id UUID PRIMARY KEY,
    name TEXT NOT NULL,
    version TEXT NOT NULL,
    bytecode BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (name, version)
);
)sql";

constexpr const char* m0016 = R"sql(CREATE TABLE action_call_completions (
    vm_id UUID NOT NULL,
    promise_state_id BIGINT NOT NULL,
    effect_number BIGINT NOT NULL,
    outcome BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (vm_id, promise_state_id)
);
)sql";

constexpr const char* m0017 = R"sql(CREATE TABLE action_call_requests (
    vm_id UUID NOT NULL,
    promise_state_id BIGINT NOT NULL,
    effect_number BIGINT NOT NULL,
    request BYTEA NOT NULL,
    locked_by UUID,
    lock_expires_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (vm_id, promise_state_id),
    CONSTRAINT action_call_requests_lock_owner_expiry_paired
        CHECK ((locked_by IS NULL) = (lock_expires_at IS NULL))
);

CREATE FUNCTION action_call_requests_remove_on_completion() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM action_call_requests r
    USING inserted i
    WHERE r.vm_id = i.vm_id AND r.promise_state_id = i.promise_state_id;

    RETURN NULL;
END;
$$;

CREATE TRIGGER action_call_requests_remove_on_completion
    AFTER INSERT ON action_call_completions
    REFERENCING NEW TABLE AS inserted
    FOR EACH STATEMENT
    EXECUTE FUNCTION action_call_requests_remove_on_completion();
)sql";

constexpr const char* m0018 = R"sql(ALTER TABLE workload_pinnings RENAME TO runnable_workloads;
ALTER TABLE runnable_workloads RENAME COLUMN instance_id TO workload_id;
ALTER TABLE runnable_workloads
    RENAME CONSTRAINT workload_pinnings_node_expiry_paired
    TO runnable_workloads_node_expiry_paired;
ALTER TABLE runnable_workloads
    RENAME CONSTRAINT workload_pinnings_instance_id_fkey
    TO runnable_workloads_workload_id_fkey;
ALTER INDEX workload_pinnings_pkey RENAME TO runnable_workloads_pkey;
)sql";

constexpr const char* m0019 = R"sql(CREATE TABLE sleep_requests (
    vm_id UUID NOT NULL,
    promise_state_id BIGINT NOT NULL,
    effect_number BIGINT NOT NULL,
    wake_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (vm_id, promise_state_id)
);
)sql";

constexpr const char* m0020 =
    R"sql(CREATE FUNCTION vm_runtime_snapshots_cleanup_on_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM action_call_requests r
    USING deleted d
    WHERE r.vm_id = d.vm_id;

    DELETE FROM action_call_completions c
    USING deleted d
    WHERE c.vm_id = d.vm_id;

    DELETE FROM sleep_requests s
    USING deleted d
    WHERE s.vm_id = d.vm_id;

    RETURN NULL;
END;
$$;

CREATE TRIGGER vm_runtime_snapshots_cleanup_on_delete
    AFTER DELETE ON vm_runtime_snapshots
    REFERENCING OLD TABLE AS deleted
    FOR EACH STATEMENT
    EXECUTE FUNCTION vm_runtime_snapshots_cleanup_on_delete();
)sql";

constexpr const char* m0021 = R"sql(DROP TABLE IF EXISTS runner_actions_done;
DROP TABLE IF EXISTS queued_instances;
DROP TABLE IF EXISTS runner_instances;
DROP TABLE IF EXISTS workflow_schedules;
DROP TABLE IF EXISTS workflow_versions;
)sql";

constexpr const char* m0022 = R"sql(CREATE TABLE schedules (
    schedule_name TEXT PRIMARY KEY,
    executable_id UUID NOT NULL REFERENCES vm_executables (id),
    definition BYTEA NOT NULL,
    initial_snapshot BYTEA NOT NULL,
    status TEXT NOT NULL,
    next_run_at TIMESTAMPTZ NOT NULL,
    last_instance_id UUID
);
CREATE INDEX idx_schedules_due ON schedules (next_run_at) WHERE status = 'active';
)sql";

constexpr const char* m0023 =
    R"sql(CREATE OR REPLACE FUNCTION action_call_requests_remove_on_completion() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    WITH locked AS MATERIALIZED (
        SELECT r.vm_id, r.promise_state_id
        FROM action_call_requests r
        JOIN inserted i
            ON r.vm_id = i.vm_id AND r.promise_state_id = i.promise_state_id
        ORDER BY r.vm_id, r.promise_state_id
        FOR UPDATE OF r
    )
    DELETE FROM action_call_requests r
    USING locked l
    WHERE r.vm_id = l.vm_id AND r.promise_state_id = l.promise_state_id;

    RETURN NULL;
END;
$$;

CREATE OR REPLACE FUNCTION vm_runtime_snapshots_cleanup_on_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    WITH locked AS MATERIALIZED (
        SELECT r.vm_id, r.promise_state_id
        FROM action_call_requests r
        JOIN deleted d ON r.vm_id = d.vm_id
        ORDER BY r.vm_id, r.promise_state_id
        FOR UPDATE OF r
    )
    DELETE FROM action_call_requests r
    USING locked l
    WHERE r.vm_id = l.vm_id AND r.promise_state_id = l.promise_state_id;

    WITH locked AS MATERIALIZED (
        SELECT c.vm_id, c.promise_state_id
        FROM action_call_completions c
        JOIN deleted d ON c.vm_id = d.vm_id
        ORDER BY c.vm_id, c.promise_state_id
        FOR UPDATE OF c
    )
    DELETE FROM action_call_completions c
    USING locked l
    WHERE c.vm_id = l.vm_id AND c.promise_state_id = l.promise_state_id;

    WITH locked AS MATERIALIZED (
        SELECT s.vm_id, s.promise_state_id
        FROM sleep_requests s
        JOIN deleted d ON s.vm_id = d.vm_id
        ORDER BY s.vm_id, s.promise_state_id
        FOR UPDATE OF s
    )
    DELETE FROM sleep_requests s
    USING locked l
    WHERE s.vm_id = l.vm_id AND s.promise_state_id = l.promise_state_id;

    RETURN NULL;
END;
$$;
)sql";

constexpr const char* m0024 =
    R"sql(ALTER TABLE action_call_completions RENAME COLUMN outcome TO execution_result;
)sql";

constexpr const char* m0025 = R"sql(DROP TABLE IF EXISTS worker_status;
)sql";

// The claim takes the oldest claimable rows: read in this index's order it stops after its
// limit instead of sorting the whole backlog. Adds an index only; no stored row changes.
constexpr const char* m0026 =
    R"sql(CREATE INDEX idx_runnable_workloads_updated_at ON runnable_workloads (updated_at);
)sql";

// A completion removes its requests key by key, in key order (so row locks are taken in that
// order): as a join of the inserted rows with the whole table, an analysis taken while the
// table was nearly empty (it churns) made the planner compare every inserted key with every
// row. One statement per key, each with a snapshot of its own, so a request updated meanwhile
// (a lock renewal) is still found and removed. Replaces a function body only.
constexpr const char* m0027 =
    R"sql(CREATE OR REPLACE FUNCTION action_call_requests_remove_on_completion() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    k record;
BEGIN
    FOR k IN
        SELECT i.vm_id, i.promise_state_id
        FROM inserted i
        ORDER BY i.vm_id, i.promise_state_id
    LOOP
        DELETE FROM action_call_requests r
        WHERE r.vm_id = k.vm_id AND r.promise_state_id = k.promise_state_id;
    END LOOP;

    RETURN NULL;
END;
$$;
)sql";

// A stored outcome ends an instance's calls: its request rows are removed with it, key by key
// in key order as a completion removes its own, so that no row of a finished instance is left
// for nothing to remove (a node that lost the instance may still have been recording or locking
// its calls). Rows such instances already left are removed here once.
constexpr const char* m0028 =
    R"sql(CREATE FUNCTION action_call_requests_remove_on_outcome() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    k record;
BEGIN
    FOR k IN
        SELECT i.vm_id
        FROM inserted i
        ORDER BY i.vm_id
    LOOP
        DELETE FROM action_call_requests r
        WHERE r.vm_id = k.vm_id;
    END LOOP;

    RETURN NULL;
END;
$$;

CREATE TRIGGER action_call_requests_remove_on_outcome
    AFTER INSERT ON vm_execution_results
    REFERENCING NEW TABLE AS inserted
    FOR EACH STATEMENT EXECUTE FUNCTION action_call_requests_remove_on_outcome();

DELETE FROM action_call_requests r
WHERE EXISTS (SELECT 1 FROM vm_execution_results o WHERE o.vm_id = r.vm_id);
)sql";

// A running instance's snapshot row is rewritten at each of its steps and never again once the
// instance has ended. On full pages every rewrite moved the row to another page, and new rows
// took the room freed in old pages, so the pages written between two checkpoints spread over
// the whole table as it grew, each one's first change after a checkpoint writing the whole page
// into the WAL. Room kept free on every page keeps a running instance's rewrites on its row's
// page, and the pages of ended instances have no room for new rows. Applies to the pages filled
// from now on; no stored row changes.
constexpr const char* m0029 =
    R"sql(ALTER TABLE vm_runtime_snapshots SET (fillfactor = 80);
)sql";

// A stored outcome also removes the instance's completions, key by key in key order as its
// requests: once the outcome is in, nothing reads them (the instance is never run again), and the
// completion writer stores none for it any more. Rows such instances already left are removed
// here once. Replaces a function body only.
constexpr const char* m0030 =
    R"sql(CREATE OR REPLACE FUNCTION action_call_requests_remove_on_outcome() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    k record;
BEGIN
    FOR k IN
        SELECT i.vm_id
        FROM inserted i
        ORDER BY i.vm_id
    LOOP
        DELETE FROM action_call_requests r
        WHERE r.vm_id = k.vm_id;
        DELETE FROM action_call_completions c
        WHERE c.vm_id = k.vm_id;
    END LOOP;

    RETURN NULL;
END;
$$;

DELETE FROM action_call_completions c
WHERE EXISTS (SELECT 1 FROM vm_execution_results o WHERE o.vm_id = c.vm_id);
)sql";

// A large snapshot is stored as chunks, each once per instance, and its row names them in order
// (`chunks`: their SHA-256 hashes, 32 bytes each, with `snapshot` left empty); a store writes
// only the chunks the instance does not hold yet, so a run whose large values stay as they are
// stops rewriting them at every step. Deleting a snapshot row deletes its chunks. Rows stored
// before keep their bytes in `snapshot` (`chunks` NULL) and read as before; no stored row
// changes.
constexpr const char* m0031 =
    R"sql(ALTER TABLE vm_runtime_snapshots ADD COLUMN chunks BYTEA;
CREATE TABLE vm_runtime_snapshot_chunks (
    vm_id UUID NOT NULL REFERENCES vm_runtime_snapshots (vm_id) ON DELETE CASCADE,
    chunk_hash BYTEA NOT NULL,
    bytes BYTEA NOT NULL,
    PRIMARY KEY (vm_id, chunk_hash)
);
)sql";

// A node that cannot read an instance's snapshot (a later format, chunks it cannot find) leaves
// the instance for a while in its row, where every claim already looks: the row keeps the
// leaving node's pin with the back-off's end as expiry and `updated_at`, which keeps it out of
// the claims' scan until then, and names the newest snapshot format the leaving build reads
// (`left_by_format`), so that a node of a later build takes it at once through the partial
// index. `left_count` counts the leaves in a row (the back-off doubles with each; the first is
// the one named). Adds nullable and defaulted columns and an index over no row: no stored row
// changes.
constexpr const char* m0032 =
    R"sql(ALTER TABLE runnable_workloads
    ADD COLUMN left_by_format INTEGER,
    ADD COLUMN left_count INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_runnable_workloads_left ON runnable_workloads (left_by_format, node_id)
    WHERE left_by_format IS NOT NULL;
)sql";

constexpr Migration list[] = {
    {1, "init", m0001},
    {2, "runner actions done execution id", m0002},
    {3, "instance locks", m0003},
    {4, "workflow versions", m0004},
    {5, "runner instances workflow version id", m0005},
    {6, "drop unused runner tables", m0006},
    {7, "runner instances schedule id", m0007},
    {8, "runner actions done timing", m0008},
    {9, "instance search columns", m0009},
    {10, "runner instances perf", m0010},
    {11, "runner instances state not null", m0011},
    {12, "vm runtime snapshots", m0012},
    {13, "workload pinnings", m0013},
    {14, "vm execution results", m0014},
    {15, "vm executables", m0015},
    {16, "action call completions", m0016},
    {17, "action call requests", m0017},
    {18, "rename workload pinnings to runnable workloads", m0018},
    {19, "sleep requests", m0019},
    {20, "snapshot delete cleanup", m0020},
    {21, "drop legacy tables", m0021},
    {22, "schedules", m0022},
    {23, "canonical row lock order", m0023},
    {24, "rename action call completions outcome", m0024},
    {25, "drop worker status", m0025},
    {26, "runnable workloads updated at index", m0026},
    {27, "requests removed key by key on completion", m0027},
    {28, "requests removed with the outcome", m0028},
    {29, "snapshot pages keep room for rewrites", m0029},
    {30, "completions removed with the outcome", m0030},
    {31, "large snapshots stored as chunks", m0031},
    {32, "unreadable instances left in their rows", m0032},
};

}  // namespace

std::span<const Migration> migrations() {
  return list;
}

}  // namespace trelvon::backend_postgres_migrations
