// The observability schema's migrations, in order. A text that has been applied anywhere never
// changes again (its checksum is stored); new changes are appended as new versions.
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>

namespace trelvon::observability_store_postgres_migrations {
namespace {
// Each row is one node's sample at one instant, and the primary key makes a second row for the
// same pair fail instead of overwriting the first. The key starts with node_id, so a search by
// time alone gets its own index on sampled_at. The CHECK on each counts array compares 0 with all
// its elements: {0,3,7} passes, {0,-1} fails, and an empty array passes too, since ALL over
// nothing is true. The two sums have no such check, and last_action_completed_at is the one column
// that may be null.
constexpr const char* m1 = R"sql(CREATE TABLE essential_metrics_node_samples (
    node_id uuid NOT NULL,
    sampled_at timestamptz NOT NULL,
    worker_pool_size bigint NOT NULL CHECK (worker_pool_size >= 0),
    max_in_flight_actions bigint NOT NULL CHECK (max_in_flight_actions >= 0),
    in_flight_actions bigint NOT NULL CHECK (in_flight_actions >= 0),
    queued_action_dispatches bigint NOT NULL CHECK (queued_action_dispatches >= 0),
    driven_vm_runtimes bigint NOT NULL CHECK (driven_vm_runtimes >= 0),
    actions_completed_total bigint NOT NULL CHECK (actions_completed_total >= 0),
    last_action_completed_at timestamptz,
    action_dequeue_seconds_counts bigint[] NOT NULL CHECK (0 <= ALL (action_dequeue_seconds_counts)),
    action_dequeue_seconds_sum double precision NOT NULL,
    action_handling_seconds_counts bigint[] NOT NULL CHECK (0 <= ALL (action_handling_seconds_counts)),
    action_handling_seconds_sum double precision NOT NULL,
    essential_metrics_dropped_total bigint NOT NULL CHECK (essential_metrics_dropped_total >= 0),
    PRIMARY KEY (node_id, sampled_at)
);

CREATE INDEX essential_metrics_node_samples_sampled_at_idx ON essential_metrics_node_samples (sampled_at);
)sql";

// An event is identified by its node and that node's sequence number, so storing the same pair
// again fails on the primary key. Two nodes may use the same number and several events may share
// one `at`; the timeline index adds node_id and node_sequence after the time so that events of one
// instant still have a fixed order. The kind column takes any text, so a new kind needs no
// migration, but the triggers of versions 4 and 8 match kinds by exact text or prefix and pass
// over the rest.
constexpr const char* m2 = R"sql(CREATE TABLE observability_events (
    node_id uuid NOT NULL,
    node_sequence bigint NOT NULL CHECK (node_sequence >= 0),
    at timestamptz NOT NULL,
    kind text NOT NULL,
    payload jsonb NOT NULL,
    PRIMARY KEY (node_id, node_sequence)
);

CREATE INDEX observability_events_timeline_idx ON observability_events (at, node_id, node_sequence);
)sql";

// An index on an expression, limited to the events that name a VM. A query can use it only when it
// writes the same expression, `(payload->>'vm_id')::uuid`, together with a condition that implies
// `payload ? 'vm_id'`; the planner doesn't derive that condition from the cast. The cast also runs
// when such a row is inserted, so an event whose vm_id is not a valid uuid makes its insert fail.
// Within one VM the entries follow the same time, node and sequence order as the timeline index of
// version 2.
constexpr const char* m3 = R"sql(CREATE INDEX observability_events_vm_timeline_idx
    ON observability_events (((payload->>'vm_id')::uuid), at, node_id, node_sequence)
    WHERE payload ? 'vm_id';
)sql";

// The function's four steps depend on their order. The first creates the VM's row, which the other
// three can only update, and the third compares stops with the run the second has just set.
// DISTINCT ON leaves one row per VM, because ON CONFLICT may not update the same row twice in a
// statement. Take a start at sequence 10 and stops at 12 and 14 on one node: if 14 arrives after
// the start it is recorded, and 12 then replaces it as the lower; if both stops come first, the
// start finds 12 by its lookup.
constexpr const char* m4 =
    R"sql(-- The instance view, kept by the database as the events arrive: one row
-- per VM with what the observability state serves, so a read never
-- derives it from the events.
CREATE TABLE observability_vm_instances (
    vm_id uuid PRIMARY KEY,
    -- The VM's most recent event.
    last_at timestamptz NOT NULL,
    last_node_id uuid NOT NULL,
    last_node_sequence bigint NOT NULL CHECK (last_node_sequence >= 0),
    last_run_sequence bigint NOT NULL CHECK (last_run_sequence >= 0),
    last_kind text NOT NULL,
    -- The latest run: its start, and its stop once observed. The stop is
    -- the run's first stop: the lowest-sequence stop of the VM on the
    -- run's node past the run's start, whatever order the batches
    -- carrying them arrive in.
    run_node_id uuid,
    run_started_at timestamptz,
    run_start_node_sequence bigint CHECK (run_start_node_sequence >= 0),
    stopped_at timestamptz,
    stop_kind text,
    stop_node_sequence bigint CHECK (stop_node_sequence >= 0),
    -- The workflow's terminal outcome, once an effect carried one.
    outcome_at timestamptz,
    outcome_kind text
);

-- The list: most recently active first, keyset-paged by (last_at, vm_id).
CREATE INDEX observability_vm_instances_last_at_idx ON observability_vm_instances (last_at, vm_id);

-- A run's stop: the stops only, by VM, node and position, so looking up
-- the first stop past a start reads the stops and nothing else.
CREATE INDEX observability_events_vm_stop_idx
    ON observability_events (((payload->>'vm_id')::uuid), node_id, node_sequence)
    WHERE payload ? 'vm_id' AND starts_with(kind, 'vm_driver.vm_stopped.');

-- Absorb one batch of events into the instances. Every step is set-based
-- over the batch (the statement's transition table, read once per step).
-- The last-event and run steps are guarded by the order (at, node_id,
-- node_sequence), so a batch that arrives late never moves a newer value
-- backwards; the stop step is guarded by the run it belongs to, and the
-- outcome step by `at`. The last-event step also takes each VM's row
-- first, so one batch at a time is absorbed per VM. Batches commit in any
-- order (the sink flushes concurrently), so a run's stop may be absorbed
-- before its start: the run step looks the stop up in the events already
-- stored, and the stop step takes an earlier stop over a recorded one.
CREATE FUNCTION observability_vm_instances_absorb() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- The last event: insert the VM, or advance it.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    INSERT INTO observability_vm_instances AS instance
        (vm_id, last_at, last_node_id, last_node_sequence, last_run_sequence, last_kind)
    SELECT DISTINCT ON (vm_id) vm_id, at, node_id, node_sequence, run_sequence, kind
    FROM batch
    ORDER BY vm_id, at DESC, node_id DESC, node_sequence DESC
    ON CONFLICT (vm_id) DO UPDATE SET
        last_at = excluded.last_at,
        last_node_id = excluded.last_node_id,
        last_node_sequence = excluded.last_node_sequence,
        last_run_sequence = excluded.last_run_sequence,
        last_kind = excluded.last_kind
    WHERE (excluded.last_at, excluded.last_node_id, excluded.last_node_sequence)
        > (instance.last_at, instance.last_node_id, instance.last_node_sequence);

    -- The latest run: a newer start replaces the run, and its stop with
    -- it — the first stop past the start among the events stored so far,
    -- which include this batch's own rows; none when it has not arrived.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    UPDATE observability_vm_instances AS instance
    SET run_node_id = start.node_id,
        run_started_at = start.at,
        run_start_node_sequence = start.node_sequence,
        stopped_at = stop.at,
        stop_kind = stop.kind,
        stop_node_sequence = stop.node_sequence
    FROM (
        SELECT DISTINCT ON (vm_id) vm_id, at, node_id, node_sequence
        FROM batch
        WHERE kind = 'vm_driver.vm_started'
        ORDER BY vm_id, at DESC, node_id DESC, node_sequence DESC
    ) AS start
    LEFT JOIN LATERAL (
        SELECT event.at, event.kind, event.node_sequence
        FROM observability_events AS event
        -- `payload ? 'vm_id'` keeps every row the next line keeps: it is
        -- the stop index's own predicate, here so that the index applies.
        WHERE event.payload ? 'vm_id'
          AND ((event.payload->>'vm_id')::uuid) = start.vm_id
          AND event.node_id = start.node_id
          AND event.node_sequence > start.node_sequence
          AND starts_with(event.kind, 'vm_driver.vm_stopped.')
        ORDER BY event.node_sequence
        LIMIT 1
    ) AS stop ON true
    WHERE instance.vm_id = start.vm_id
      AND (instance.run_started_at IS NULL
           OR (start.at, start.node_id, start.node_sequence)
              > (instance.run_started_at, instance.run_node_id, instance.run_start_node_sequence));

    -- The run's stop: the batch's first stop past the run's start on the
    -- run's node, for a run not yet stopped — or stopped by a later stop,
    -- which was borrowed from a later run whose start has not arrived.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    UPDATE observability_vm_instances AS instance
    SET stopped_at = first_stop.at,
        stop_kind = first_stop.kind,
        stop_node_sequence = first_stop.node_sequence
    FROM (
        SELECT DISTINCT ON (stop.vm_id) stop.vm_id, stop.at, stop.kind, stop.node_sequence
        FROM batch AS stop
        JOIN observability_vm_instances AS current ON current.vm_id = stop.vm_id
        WHERE starts_with(stop.kind, 'vm_driver.vm_stopped.')
          AND stop.node_id = current.run_node_id
          AND stop.node_sequence > current.run_start_node_sequence
          AND (current.stop_node_sequence IS NULL
               OR stop.node_sequence < current.stop_node_sequence)
        ORDER BY stop.vm_id, stop.node_sequence
    ) AS first_stop
    WHERE instance.vm_id = first_stop.vm_id;

    -- The outcome: the latest terminal effect. It is the workflow's, not
    -- the run's: a newer start never clears it.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    UPDATE observability_vm_instances AS instance
    SET outcome_at = outcome.at,
        outcome_kind = outcome.kind
    FROM (
        SELECT DISTINCT ON (vm_id) vm_id, at, node_id, node_sequence, kind
        FROM batch
        WHERE kind IN ('vm_driver.effect_emitted.complete', 'vm_driver.effect_emitted.unhandled_exception')
        ORDER BY vm_id, at DESC, node_id DESC, node_sequence DESC
    ) AS outcome
    WHERE instance.vm_id = outcome.vm_id
      AND (instance.outcome_at IS NULL OR outcome.at > instance.outcome_at);

    RETURN NULL;
END
$$;

CREATE TRIGGER observability_events_absorb_into_vm_instances
    AFTER INSERT ON observability_events
    REFERENCING NEW TABLE AS inserted
    FOR EACH STATEMENT
    EXECUTE FUNCTION observability_vm_instances_absorb();
)sql";

// The default fills the existing samples and also covers inserts that don't name the column: such
// an insert stores 0 and succeeds, so a node that doesn't know the column can go on writing
// samples. A stored 0 therefore doesn't tell a node without drops from one that gave no figure.
// The CHECK follows those version 1 puts on the other totals: 0 passes, -1 fails the insert.
constexpr const char* m5 =
    R"sql(-- The observability events a node's observability-events pipeline dropped,
-- carried in its samples like the essential-metrics pipeline's own drops.
-- Rows from before the column read as 0.
ALTER TABLE essential_metrics_node_samples
    ADD COLUMN observability_events_dropped_total bigint NOT NULL DEFAULT 0
        CHECK (observability_events_dropped_total >= 0);
)sql";

// Replacing the function keeps the trigger of version 4 attached, since a trigger refers to the
// function itself and not to its text, so none is created here. A plpgsql body resolves table
// names when it runs: with a search path of only `public`, an unqualified
// observability_vm_instances would not be found, and the event insert that fired the trigger would
// fail with it. `inserted` stays unqualified because a transition table belongs to no schema. A
// later change to the function has to keep the schema names and go into a new version.
constexpr const char* m6 =
    R"sql(-- The instance trigger's function, its tables named with their schema: it
-- runs with the search path of the connection that inserts the events, which
-- need not hold `observability`. Otherwise the same statements as version 4.
CREATE OR REPLACE FUNCTION observability.observability_vm_instances_absorb() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    -- The last event: insert the VM, or advance it.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    INSERT INTO observability.observability_vm_instances AS instance
        (vm_id, last_at, last_node_id, last_node_sequence, last_run_sequence, last_kind)
    SELECT DISTINCT ON (vm_id) vm_id, at, node_id, node_sequence, run_sequence, kind
    FROM batch
    ORDER BY vm_id, at DESC, node_id DESC, node_sequence DESC
    ON CONFLICT (vm_id) DO UPDATE SET
        last_at = excluded.last_at,
        last_node_id = excluded.last_node_id,
        last_node_sequence = excluded.last_node_sequence,
        last_run_sequence = excluded.last_run_sequence,
        last_kind = excluded.last_kind
    WHERE (excluded.last_at, excluded.last_node_id, excluded.last_node_sequence)
        > (instance.last_at, instance.last_node_id, instance.last_node_sequence);

    -- The latest run: a newer start replaces the run, and its stop with
    -- it — the first stop past the start among the events stored so far,
    -- which include this batch's own rows; none when it has not arrived.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    UPDATE observability.observability_vm_instances AS instance
    SET run_node_id = start.node_id,
        run_started_at = start.at,
        run_start_node_sequence = start.node_sequence,
        stopped_at = stop.at,
        stop_kind = stop.kind,
        stop_node_sequence = stop.node_sequence
    FROM (
        SELECT DISTINCT ON (vm_id) vm_id, at, node_id, node_sequence
        FROM batch
        WHERE kind = 'vm_driver.vm_started'
        ORDER BY vm_id, at DESC, node_id DESC, node_sequence DESC
    ) AS start
    LEFT JOIN LATERAL (
        SELECT event.at, event.kind, event.node_sequence
        FROM observability.observability_events AS event
        -- `payload ? 'vm_id'` keeps every row the next line keeps: it is
        -- the stop index's own predicate, here so that the index applies.
        WHERE event.payload ? 'vm_id'
          AND ((event.payload->>'vm_id')::uuid) = start.vm_id
          AND event.node_id = start.node_id
          AND event.node_sequence > start.node_sequence
          AND starts_with(event.kind, 'vm_driver.vm_stopped.')
        ORDER BY event.node_sequence
        LIMIT 1
    ) AS stop ON true
    WHERE instance.vm_id = start.vm_id
      AND (instance.run_started_at IS NULL
           OR (start.at, start.node_id, start.node_sequence)
              > (instance.run_started_at, instance.run_node_id, instance.run_start_node_sequence));

    -- The run's stop: the batch's first stop past the run's start on the
    -- run's node, for a run not yet stopped — or stopped by a later stop,
    -- which was borrowed from a later run whose start has not arrived.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    UPDATE observability.observability_vm_instances AS instance
    SET stopped_at = first_stop.at,
        stop_kind = first_stop.kind,
        stop_node_sequence = first_stop.node_sequence
    FROM (
        SELECT DISTINCT ON (stop.vm_id) stop.vm_id, stop.at, stop.kind, stop.node_sequence
        FROM batch AS stop
        JOIN observability.observability_vm_instances AS current ON current.vm_id = stop.vm_id
        WHERE starts_with(stop.kind, 'vm_driver.vm_stopped.')
          AND stop.node_id = current.run_node_id
          AND stop.node_sequence > current.run_start_node_sequence
          AND (current.stop_node_sequence IS NULL
               OR stop.node_sequence < current.stop_node_sequence)
        ORDER BY stop.vm_id, stop.node_sequence
    ) AS first_stop
    WHERE instance.vm_id = first_stop.vm_id;

    -- The outcome: the latest terminal effect. It is the workflow's, not
    -- the run's: a newer start never clears it.
    WITH batch AS (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            kind,
            (payload->>'run_sequence')::bigint AS run_sequence
        FROM inserted
        WHERE payload ? 'vm_id'
          AND starts_with(kind, 'vm_driver.')
    )
    UPDATE observability.observability_vm_instances AS instance
    SET outcome_at = outcome.at,
        outcome_kind = outcome.kind
    FROM (
        SELECT DISTINCT ON (vm_id) vm_id, at, node_id, node_sequence, kind
        FROM batch
        WHERE kind IN ('vm_driver.effect_emitted.complete', 'vm_driver.effect_emitted.unhandled_exception')
        ORDER BY vm_id, at DESC, node_id DESC, node_sequence DESC
    ) AS outcome
    WHERE instance.vm_id = outcome.vm_id
      AND (instance.outcome_at IS NULL OR outcome.at > instance.outcome_at);

    RETURN NULL;
END
$$;
)sql";

// node_id is the primary key, so a node has at most one row, and a second insert for the same node
// fails unless the statement handles the conflict. user_modules can't be null but may be an empty
// array, so a node that loads no modules can be told from a node with no row. PostgreSQL compares
// arrays element by element: {a,b} and {b,a} are unequal, so comparing by `=` needs the lists
// written in one agreed order.
constexpr const char* m7 =
    R"sql(-- The action modules each node's workers load, recorded by the node at start, so
-- that a node starting beside live nodes (those with recent samples) can tell that one of
-- them loads other modules.
CREATE TABLE node_user_modules (
    node_id uuid PRIMARY KEY,
    user_modules text[] NOT NULL,
    recorded_at timestamptz NOT NULL DEFAULT now()
);
)sql";

// The two trigger names agree up to `absorb_`, where `into` sorts before `workflow`; renaming
// either can turn the order round, and a new run's name would then be matched against the old run
// and lost. Take one batch with a start at 0 s naming v1 and one at 5 s naming v2: the fold sets
// the run to the later one, and only the v2 start equals it. A start without workflow_name is
// filtered out, so it leaves an earlier name in place. IS DISTINCT FROM avoids rewriting an
// unchanged row and compares nulls like values.
constexpr const char* m8 =
    R"sql(-- The workflow a VM runs, by name and version, as its latest run's start
-- named it: a start event carries them in its observation (starts written
-- before they did carry none, and leave the columns empty).
ALTER TABLE observability_vm_instances
    ADD COLUMN workflow_name text,
    ADD COLUMN workflow_version text;

-- A trigger of its own, fired after the one that folds the batch (triggers
-- of one event fire in name order), so the row exists and its run is
-- already the batch's latest start when this one looks: the start that
-- names the workflow is taken only when it is that run's start. The table is
-- named with its schema: the function runs with the search path of the
-- connection that inserts the events, which need not hold `observability`.
CREATE FUNCTION observability_vm_instances_absorb_workflow() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE observability.observability_vm_instances AS instance
    SET workflow_name = start.workflow_name,
        workflow_version = start.workflow_version
    FROM (
        SELECT
            ((payload->>'vm_id')::uuid) AS vm_id,
            node_id,
            node_sequence,
            at,
            payload->'observation'->>'workflow_name' AS workflow_name,
            payload->'observation'->>'workflow_version' AS workflow_version
        FROM inserted
        WHERE payload ? 'vm_id'
          AND kind = 'vm_driver.vm_started'
          AND payload->'observation' ? 'workflow_name'
    ) AS start
    WHERE instance.vm_id = start.vm_id
      AND (instance.run_started_at, instance.run_node_id, instance.run_start_node_sequence)
          = (start.at, start.node_id, start.node_sequence)
      AND (instance.workflow_name, instance.workflow_version)
          IS DISTINCT FROM (start.workflow_name, start.workflow_version);

    RETURN NULL;
END
$$;

CREATE TRIGGER observability_events_absorb_workflow_into_vm_instances
    AFTER INSERT ON observability_events
    REFERENCING NEW TABLE AS inserted
    FOR EACH STATEMENT
    EXECUTE FUNCTION observability_vm_instances_absorb_workflow();
)sql";

// A fill factor of 80 makes inserts stop at about 80 percent of a page: of a standard 8 kB page
// roughly 1.6 kB stays free for new versions of the rows on it. The gain is in where the row goes,
// not in index work: last_at is indexed, so an update that changes it still adds index entries.
// The setting is stored without rewriting the table, under a lock that doesn't conflict with event
// inserts, so this version takes no locks first.
constexpr const char* m9 =
    R"sql(-- A VM's instance row is rewritten by every batch of its events while it
-- runs, and not once it has stopped. On full pages every rewrite moved the
-- row to another page, and new rows took the room freed in old pages, so the
-- pages written between two checkpoints spread over the whole table as it
-- grew, each one's first change after a checkpoint writing the whole page
-- into the WAL. Room kept free on every page keeps a running VM's rewrites
-- on its row's page. Applies to the pages filled from now on.
ALTER TABLE observability_vm_instances SET (fillfactor = 80);
)sql";

// The locks of a migration that changes several tables, taken first in the order an event insert
// takes them: the events (its own statement), then the instances (its triggers). Each is the
// strongest the text asks of that table, so the text never waits for a lock while holding one.
constexpr const char* events_first =
    R"sql(LOCK TABLE observability_events IN SHARE ROW EXCLUSIVE MODE;
)sql";
// Version 8 alters the instances before it creates a trigger on the events. Without these locks it
// would hold the instances and wait for the events, while an insert holding the events waited for
// the instances in its trigger, and PostgreSQL would end one of the two as a deadlock. SHARE ROW
// EXCLUSIVE is what CREATE TRIGGER takes, and it already shuts out inserts; ADD COLUMN needs
// ACCESS EXCLUSIVE, which shuts out reads as well. Version 4 locks only the events, because it
// creates the instances' table itself and no other session can hold it yet.
constexpr const char* events_then_instances =
    R"sql(LOCK TABLE observability_events IN SHARE ROW EXCLUSIVE MODE;
LOCK TABLE observability_vm_instances IN ACCESS EXCLUSIVE MODE;
)sql";

// The versions rise by one from 1, and a new migration goes at the end with the next number. The
// optional fourth value is the lock text. Only versions 4 and 8 give it, since they create a
// trigger on the events and work on the instances' table in the same text; each of the others
// creates or alters a single table, or replaces a function, so it has no second table to wait for
// while holding a first.
constexpr backend_postgres_migrations::Migration list[] = {
    {1, "essential metrics node samples", m1},
    {2, "observability events", m2},
    {3, "observability events vm timeline", m3},
    {4, "observability vm instances", m4, events_first},
    {5, "essential metrics observability events dropped", m5},
    {6, "observability vm instances absorb schema qualified", m6},
    {7, "node user modules", m7},
    {8, "observability vm instances workflow", m8, events_then_instances},
    {9, "vm instances pages keep room for rewrites", m9},
};

}  // namespace

// The span points at the constant array, so nothing is copied and it stays valid for the whole run
// of the program. Position and version go together, so a caller can stop at a version by taking a
// prefix: first(7) ends with version 7.
std::span<const backend_postgres_migrations::Migration> migrations() {
  return list;
}

// Passes the whole list each time; a second run on an up-to-date schema succeeds and adds no
// bookkeeping rows. Most texts name their tables without a schema and so follow the pool's search
// path, while the function bodies of versions 6 and 8 write `observability` out. Both must mean
// the same schema: on a pool set to another one, version 6 would not replace the function that
// version 4 created there.
tl::expected<void, backend_postgres_migrations::Error> run(
    const postgres_pool::Pool& pool, const backend_postgres_migrations::RunOptions& options) {
  return backend_postgres_migrations::run_until_applied(pool, migrations(), options);
}

}  // namespace trelvon::observability_store_postgres_migrations
