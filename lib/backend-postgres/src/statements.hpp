// The SQL text of every statement of the store.
#pragma once

namespace trelvon::backend_postgres::sql {

// The oldest claimable rows, read in the order of the `updated_at` index so that the scan ends
// at the limit whatever the backlog. The ids are gathered into an array first: as a join
// (`IN (subquery)`) the generic plan hashes the whole table to find them again.
//
// A sleeping row's `updated_at` is its wake (see `sleep_workloads`), and every other row's is
// the past instant it was last written, so no row becomes claimable before its `updated_at`:
// the bound on it changes no answer, but ends the scan at the present instead of walking every
// row that sleeps into the future. Due sleepers thereby come in wake order, each as though it
// had been released at its wake.
//
// A row is free when it has no pin or its pin has lapsed; node and expiry are null together, so
// the free rows are those whose expiry, read as the distant past when null, has passed. Written
// as that one comparison, the planner takes a default share for it instead of reading it from
// statistics: statistics gathered while every row was pinned or asleep make the free rows look
// like none, and the planner would then sort the whole table rather than read the index up to
// the limit.
//
// A row a node left because it could not read the instance's snapshot (see `leave_workloads`)
// is out of that scan until its back-off ends, like a sleeper: however many there are, a claim
// reads none of them. A node that reads a later snapshot format than the leaving one ($4 above
// the row's `left_by_format`) takes such rows at once, first (they have waited for a node like
// it), through their partial index; for every other node that part reads an empty range of it.
// The rest of the limit goes to the due rows (a row in both parts is claimed once). The claim
// ends the row's leave (`left_by_format`), and returns how many leaves in a row it has had.
//
// The left rows are read in the partial index's order, those of the oldest builds first. Without
// an order, a small limit let the planner read the table itself, expecting a match within the
// first few rows: while `left_by_format` has no statistics (right after the migration that added
// it, or on a table filled since its last analysis) it counts on a third of the rows matching,
// and such a scan, finding none, read the whole table at every claim (1,274 blocks at 200,000
// rows). In the index's order, any other plan must read and sort every row before returning
// the first, so the index is the only plan, whatever the statistics.
inline constexpr const char* poll_unpinned = R"sql(WITH left_behind AS MATERIALIZED (
    SELECT workload_id
    FROM runnable_workloads
    WHERE left_by_format < $4
    ORDER BY left_by_format
    LIMIT $1
    FOR UPDATE SKIP LOCKED
)
UPDATE runnable_workloads
SET node_id = $2, expires_at = NOW() + ($3 * interval '1 microsecond'), updated_at = NOW(),
    left_by_format = NULL
WHERE workload_id = ANY (ARRAY(SELECT workload_id FROM left_behind) || ARRAY(
    SELECT workload_id
    FROM runnable_workloads
    WHERE updated_at <= NOW() AND COALESCE(expires_at, '-infinity') <= NOW()
    ORDER BY updated_at
    LIMIT $1 - (SELECT count(*) FROM left_behind)
    FOR UPDATE SKIP LOCKED
))
RETURNING workload_id, expires_at, left_count::bigint AS left_count)sql";

// A pin is (node, row, expiry): every claim and refresh commits a new expiry, so matching the
// expiry last read back acts on that one pin and never on a later claim of the row by the
// same node.
//
// Neither statement ever waits on a row lock: a row another transaction holds (an operator's
// open transaction, a stuck session) is skipped, so one held row cannot hold up the pins of
// every row after it. A statement that never waits cannot be part of a deadlock, so the rows
// are locked in whatever order the plan reads them. The last part reads the pins as they stood
// before the statement (its snapshot, no lock) and names the rows that were skipped: still
// this pin, but not written (a set difference, linear in the batch: the planner takes a CTE
// for one row and would compare every pin with every locked row in an anti join). A row whose pin
// moved under the lock is requalified out of `locked` and may be named as skipped once; the next
// attempt no longer finds it.
//
// The node is a column of the materialized pins, compared in the join, not a constant: the
// planner then cannot scan the table for the node's rows first. Its statistics often say almost
// no row has a node (they were taken while few were pinned), so it would count on one such row,
// read the node's rows whole and compare each with every pin (10,000 pins on a table of 2,000,000
// rows took 14-35 s, 50,000 over 120 s). Compared in the join, every pin is looked up by its key
// (50,000 in 1.5-1.9 s).
//
// The refresh changes no key, so it takes the weaker row lock: a key-share lock (a foreign key
// check) does not make it skip.
inline constexpr const char* refresh_pinnings = R"sql(WITH pins AS MATERIALIZED (
    SELECT p.*, $1::uuid AS node_id
    FROM UNNEST($2::uuid[], $3::timestamptz[]) AS p(workload_id, expires_at)
),
locked AS MATERIALIZED (
    SELECT w.workload_id
    FROM runnable_workloads w
    JOIN pins ON pins.workload_id = w.workload_id
    WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
    FOR NO KEY UPDATE OF w SKIP LOCKED
),
extended AS (
    UPDATE runnable_workloads w
    SET expires_at = NOW() + ($4 * interval '1 microsecond'), updated_at = NOW()
    FROM locked
    WHERE w.workload_id = locked.workload_id
    RETURNING w.workload_id, w.expires_at
)
SELECT workload_id, expires_at, TRUE AS extended FROM extended
UNION ALL
SELECT workload_id, NULL, FALSE
FROM (
    SELECT w.workload_id
    FROM runnable_workloads w
    JOIN pins ON pins.workload_id = w.workload_id
    WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
    EXCEPT
    SELECT workload_id FROM locked
) AS skipped)sql";

inline constexpr const char* unpin_workloads = R"sql(WITH pins AS MATERIALIZED (
    SELECT p.*, $1::uuid AS node_id FROM UNNEST($2::uuid[], $3::timestamptz[], $4::boolean[])
        AS p(workload_id, expires_at, park)
),
locked AS MATERIALIZED (
    SELECT w.workload_id, pins.park
    FROM runnable_workloads w
    JOIN pins ON pins.workload_id = w.workload_id
    WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
    FOR UPDATE OF w SKIP LOCKED
),
parked AS (
    DELETE FROM runnable_workloads w
    USING locked
    WHERE w.workload_id = locked.workload_id AND locked.park
),
released AS (
    UPDATE runnable_workloads w
    SET node_id = NULL, expires_at = NULL, updated_at = NOW(), left_count = 0
    FROM locked
    WHERE w.workload_id = locked.workload_id AND NOT locked.park
)
SELECT w.workload_id
FROM runnable_workloads w
JOIN pins ON pins.workload_id = w.workload_id
WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
EXCEPT
SELECT workload_id FROM locked)sql";

// The pins of instances that wait only on sleeps: the row keeps its node and takes the wake as
// its expiry, which the claim treats as free once it has passed, and as its `updated_at`, which
// keeps it out of the claim's scan until then. Like the release, it never waits on a row
// another transaction holds and names the rows it skipped.
inline constexpr const char* sleep_workloads = R"sql(WITH pins AS MATERIALIZED (
    SELECT p.*, $1::uuid AS node_id FROM UNNEST($2::uuid[], $3::timestamptz[], $4::bigint[])
        AS p(workload_id, expires_at, wake_micros)
),
locked AS MATERIALIZED (
    SELECT w.workload_id, pins.wake_micros
    FROM runnable_workloads w
    JOIN pins ON pins.workload_id = w.workload_id
    WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
    FOR NO KEY UPDATE OF w SKIP LOCKED
),
slept AS (
    UPDATE runnable_workloads w
    SET expires_at = NOW() + (locked.wake_micros * interval '1 microsecond'),
        updated_at = NOW() + (locked.wake_micros * interval '1 microsecond'),
        left_count = 0
    FROM locked
    WHERE w.workload_id = locked.workload_id
)
SELECT w.workload_id
FROM runnable_workloads w
JOIN pins ON pins.workload_id = w.workload_id
WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
EXCEPT
SELECT workload_id FROM locked)sql";

// The pins of instances whose snapshot this node cannot read: like a sleep, the row keeps its
// node and takes the end of a back-off as its expiry and its `updated_at` (so that no claim
// reads it before then), and names the newest format this node reads ($4), so that a node
// reading a later one claims it at once. The back-off is $5 microseconds for the first leave
// in a row, doubling with each up to $6; the count of leaves (`left_count`) stays with the row
// until it is released or put to sleep after a run. Never waits on a row another transaction
// holds, and names the rows it skipped.
inline constexpr const char* leave_workloads = R"sql(WITH pins AS MATERIALIZED (
    SELECT p.*, $1::uuid AS node_id
    FROM UNNEST($2::uuid[], $3::timestamptz[]) AS p(workload_id, expires_at)
),
locked AS MATERIALIZED (
    SELECT w.workload_id,
           LEAST($6::bigint, $5::bigint << LEAST(w.left_count, 30)) AS backoff_micros
    FROM runnable_workloads w
    JOIN pins ON pins.workload_id = w.workload_id
    WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
    FOR NO KEY UPDATE OF w SKIP LOCKED
),
left_rows AS (
    UPDATE runnable_workloads w
    SET expires_at = NOW() + (locked.backoff_micros * interval '1 microsecond'),
        updated_at = NOW() + (locked.backoff_micros * interval '1 microsecond'),
        left_by_format = $4,
        left_count = LEAST(w.left_count, 2147483646) + 1
    FROM locked
    WHERE w.workload_id = locked.workload_id
)
SELECT w.workload_id
FROM runnable_workloads w
JOIN pins ON pins.workload_id = w.workload_id
WHERE w.node_id = pins.node_id AND w.expires_at = pins.expires_at
EXCEPT
SELECT workload_id FROM locked)sql";

// How many instances `$1` leaves to other nodes now (each counted once, whatever its leaves).
inline constexpr const char* count_left = R"sql(SELECT count(*) AS left_instances
FROM runnable_workloads
WHERE left_by_format IS NOT NULL AND node_id = $1)sql";

inline constexpr const char* poll_due_schedules =
    R"sql(SELECT schedule_name, definition, next_run_at, last_instance_id
FROM schedules
WHERE status = 'active' AND next_run_at <= $1
ORDER BY next_run_at
LIMIT $2)sql";

inline constexpr const char* spawn = R"sql(WITH input AS (
    SELECT *
    FROM UNNEST($1::text[], $2::timestamptz[], $3::uuid[], $4::timestamptz[], $5::boolean[])
        WITH ORDINALITY
        AS t(schedule_name, expected_next_run_at, vm_id, new_next_run_at, check_overlap, input_position)
),
-- Canonical lock order (see the renewal statement in
-- action_call_requests): concurrent registrars with
-- overlapping due batches are the DESIGNED normal case, so
-- take the row locks in primary-key order before the fenced
-- update.  A row whose fence moved while we waited is
-- requalified out of `locked` but its lock is still held, so
-- `advanced`'s own re-check below never acquires out of
-- order.
locked AS MATERIALIZED (
    SELECT schedules.schedule_name
    FROM schedules
    JOIN input ON schedules.schedule_name = input.schedule_name
    WHERE schedules.status = 'active'
      AND schedules.next_run_at = input.expected_next_run_at
    ORDER BY schedules.schedule_name
    FOR UPDATE
),
gated AS (
    SELECT input.input_position,
           input.schedule_name,
           input.expected_next_run_at,
           input.vm_id,
           input.new_next_run_at,
           schedules.executable_id,
           schedules.initial_snapshot,
           (
               input.check_overlap
               AND schedules.last_instance_id IS NOT NULL
               AND EXISTS (
                   SELECT 1 FROM vm_runtime_snapshots
                   WHERE vm_runtime_snapshots.vm_id = schedules.last_instance_id
               )
               AND NOT EXISTS (
                   SELECT 1 FROM vm_execution_results
                   WHERE vm_execution_results.vm_id = schedules.last_instance_id
               )
           ) AS blocked
    FROM schedules
    JOIN input ON schedules.schedule_name = input.schedule_name
    JOIN locked ON locked.schedule_name = schedules.schedule_name
    WHERE schedules.status = 'active'
      AND schedules.next_run_at = input.expected_next_run_at
),
advanced AS (
    UPDATE schedules
    SET next_run_at = gated.new_next_run_at,
        last_instance_id = CASE
            WHEN gated.blocked THEN schedules.last_instance_id
            ELSE gated.vm_id
        END
    FROM gated
    WHERE schedules.schedule_name = gated.schedule_name
      AND schedules.status = 'active'
      AND schedules.next_run_at = gated.expected_next_run_at
    RETURNING gated.input_position,
              gated.vm_id,
              gated.executable_id,
              gated.initial_snapshot,
              gated.blocked
),
inserted_snapshots AS (
    INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot)
    SELECT vm_id, executable_id, initial_snapshot
    FROM advanced
    WHERE NOT blocked
    RETURNING vm_id
),
inserted_workloads AS (
    INSERT INTO runnable_workloads (workload_id)
    SELECT vm_id FROM inserted_snapshots
    RETURNING workload_id
)
SELECT input.input_position,
       advanced.input_position IS NOT NULL AS matched,
       COALESCE(advanced.blocked, FALSE) AS blocked
FROM input
LEFT JOIN advanced ON advanced.input_position = input.input_position
ORDER BY input.input_position)sql";

// Every write a node makes for an instance it runs (its requests and their locks, its snapshot,
// its outcome) is conditioned, in the statement itself, on the instance's pin: the row in
// `runnable_workloads` must still name this node with an expiry ahead of the statement's NOW().
// A node that lost the pin (it lapsed while the node was frozen or cut off, or another node has
// claimed it since) writes nothing for the instance, whatever its memory says, and learns so from
// the answer. An instance without a pin row (finished and parked, or removed) is not refused by
// this check; the outcome checks answer for those. The pin row is looked up per item through
// its primary key (OFFSET 0 keeps the lookup out of the joins).
//
// Only the keys and their pin checks are materialized (for the refused rows); the insert reads
// the requests from the parameters, in the order they come (sorted by key, the order every
// writer of this table locks its rows in), filtered by the same pin check looked up per row,
// which answers as `pins` does in the same statement (one snapshot, one NOW()). Copying the
// requests into a materialized CTE, or sorting them, would cost extra passes over every byte of
// a large argument.
inline constexpr const char* insert_requests = R"sql(WITH pins AS MATERIALIZED (
    SELECT t.vm_id, t.promise_state_id,
           NOT EXISTS (
               SELECT 1 FROM runnable_workloads w
               WHERE w.workload_id = t.vm_id
                   AND (w.node_id IS DISTINCT FROM $5 OR w.expires_at <= NOW())
               OFFSET 0) AS pinned
    FROM UNNEST($1::uuid[], $2::bigint[]) AS t(vm_id, promise_state_id)
),
inserted AS (
    INSERT INTO action_call_requests
        (vm_id, promise_state_id, effect_number, request,
         locked_by, lock_expires_at)
    SELECT t.vm_id, t.promise_state_id, t.effect_number, t.request,
           $5, NOW() + ($6 * interval '1 microsecond')
    FROM UNNEST($1::uuid[], $2::bigint[], $3::bigint[], $4::bytea[])
        AS t(vm_id, promise_state_id, effect_number, request)
    WHERE NOT EXISTS (
        SELECT 1 FROM runnable_workloads w
        WHERE w.workload_id = t.vm_id
            AND (w.node_id IS DISTINCT FROM $5 OR w.expires_at <= NOW())
        OFFSET 0)
    -- A call whose completion is already stored (a VM replaying
    -- from a snapshot taken before its settlement) is a replay:
    -- inserting it again would dispatch it again and leave a row
    -- that no completion removes any more. Looked up key by key
    -- (OFFSET 0 keeps the lookup out of the joins), as the
    -- completions poll does.
    AND NOT EXISTS (
        SELECT 1 FROM action_call_completions c
        WHERE c.vm_id = t.vm_id AND c.promise_state_id = t.promise_state_id
        OFFSET 0)
    -- So is a call whose row this statement's snapshot holds, even
    -- when a completion stored since has removed that row: the
    -- completion and the removal commit together, so the arbiter
    -- alone would find the row gone, miss the completion the
    -- snapshot does not show, and insert the call again.
    AND NOT EXISTS (
        SELECT 1 FROM action_call_requests r
        WHERE r.vm_id = t.vm_id AND r.promise_state_id = t.promise_state_id
        OFFSET 0)
    -- Nor is anything written for an instance whose outcome is
    -- stored: its calls are over, and a node that lost it (a stale
    -- VM, a node resumed after a freeze) must not leave a row that
    -- nothing would ever remove. Such a record counts as replayed.
    AND NOT EXISTS (
        SELECT 1 FROM vm_execution_results o
        WHERE o.vm_id = t.vm_id
        OFFSET 0)
    -- Canonical lock order: keys recorded by a concurrent batch
    -- contend on its rows through the conflict arbiter, so insert
    -- in primary key order (the order the keys are bound in) like
    -- every other multi-row writer on the trigger-swept tables.
    ON CONFLICT (vm_id, promise_state_id) DO NOTHING
    RETURNING vm_id, promise_state_id
)
SELECT vm_id, promise_state_id, FALSE AS refused FROM inserted
UNION ALL
SELECT vm_id, promise_state_id, TRUE FROM pins WHERE NOT pinned)sql";

inline constexpr const char* requests_divergence = R"sql(SELECT t.vm_id, t.promise_state_id
FROM UNNEST($1::uuid[], $2::bigint[], $3::bigint[], $4::bytea[])
    AS t(vm_id, promise_state_id, effect_number, request)
JOIN action_call_requests existing
    USING (vm_id, promise_state_id)
WHERE (existing.effect_number, existing.request)
    IS DISTINCT FROM (t.effect_number, t.request))sql";

inline constexpr const char* lock_requests =
    R"sql(-- Canonical lock order: take every target row lock in
-- primary key order before mutating, so multi-row writers
-- can never deadlock with each other on overlapping sets.
-- A row another transaction holds locked is skipped rather
-- waited for (a revival, or the adoption round on the lock
-- renewal's thread, never waits on an outside row lock): it
-- is then listed as held elsewhere and tried again later. The
-- owner's own rows are returned too: the caller knows which
-- of them it still has in flight and takes over the others.
-- Nothing is locked for an instance whose pin is not the
-- owner's (see the request insert): such an instance comes
-- back as refused, once, with no key.
-- The rows locked are updated by their row addresses, which
-- the lock keeps in place until the update: a join of the
-- table with the locked keys, planned while statistics said
-- the churning table was nearly empty, was a nested loop
-- comparing every row of the table with every locked key.
-- The requests returned carry at most $4 bytes (the first
-- row always, however large): rows taken while their running
-- sum of request sizes stays within it, those the owner does
-- not hold yet first (the owner's own may be in flight with it
-- already and must not keep the others out round after round),
-- then in key order. The sizes are read from the stored
-- values' headers, not from their bytes. The rows after them
-- are not locked; they are left as held elsewhere, for a later
-- round.
-- The keys $5, $6 are left alone (not locked, not read, not
-- counted): the caller has them in flight already, or is
-- recording them, and could not deliver them now. A row locked
-- here is one the caller delivers at once.
WITH candidates AS MATERIALIZED (
    SELECT r.ctid, r.vm_id, r.promise_state_id, octet_length(r.request) AS bytes,
           r.locked_by IS NOT DISTINCT FROM $2 AS mine
    FROM action_call_requests r
    WHERE r.vm_id = ANY($1)
        AND (r.locked_by IS NULL OR r.lock_expires_at <= NOW()
             OR r.locked_by = $2)
        AND (r.vm_id, r.promise_state_id) NOT IN (
            SELECT x.vm_id, x.promise_state_id
            FROM UNNEST($5::uuid[], $6::bigint[]) AS x(vm_id, promise_state_id))
        AND NOT EXISTS (
            SELECT 1 FROM runnable_workloads w
            WHERE w.workload_id = r.vm_id
                AND (w.node_id IS DISTINCT FROM $2 OR w.expires_at <= NOW())
            OFFSET 0)
    ORDER BY r.vm_id, r.promise_state_id
    FOR UPDATE SKIP LOCKED
),
locked AS MATERIALIZED (
    SELECT c.ctid
    FROM (
        SELECT c.ctid,
               row_number() OVER w AS n,
               sum(c.bytes) OVER w AS upto
        FROM candidates c
        WINDOW w AS (ORDER BY c.mine, c.vm_id, c.promise_state_id ROWS UNBOUNDED PRECEDING)
    ) c
    WHERE c.n = 1 OR c.upto <= $4
),
updated AS (
    UPDATE action_call_requests r
    SET locked_by = $2, lock_expires_at = NOW() + ($3 * interval '1 microsecond')
    WHERE r.ctid = ANY (ARRAY(SELECT l.ctid FROM locked l))
    RETURNING r.vm_id, r.promise_state_id, r.effect_number, r.request
)
SELECT vm_id, promise_state_id, effect_number, request, FALSE AS refused FROM updated
UNION ALL
SELECT w.workload_id, NULL, NULL, NULL, TRUE
FROM runnable_workloads w
WHERE w.workload_id = ANY($1)
    AND (w.node_id IS DISTINCT FROM $2 OR w.expires_at <= NOW()))sql";

// The rows of the instances that the lock statement did not take: another owner's, unlocked
// again meanwhile, or skipped because another transaction held them ($3, $4: the keys taken).
inline constexpr const char* requests_held_elsewhere = R"sql(SELECT r.vm_id, r.promise_state_id
FROM action_call_requests r
WHERE r.vm_id = ANY($1)
    AND (r.locked_by IS DISTINCT FROM $2
         OR NOT EXISTS (
             SELECT 1 FROM UNNEST($3::uuid[], $4::bigint[]) AS t(vm_id, promise_state_id)
             WHERE t.vm_id = r.vm_id AND t.promise_state_id = r.promise_state_id)))sql";

// The renewal holds every lock the node has in flight, thousands at a time, so its cost must
// follow the number of keys whatever plan the server settles on: a prepared statement soon runs
// a generic plan, and a join of the keys with the table in such a plan was a nested loop that
// compared every key with every renewed row. So nothing here is a join the planner could turn
// into one: each key is looked up on its own through the primary key (a lateral subquery with a
// row lock, or OFFSET 0, is never flattened), the locked rows are updated by their row
// addresses, and the caller matches the answers to the keys.
//
// The renewal does not read the pins: it must go on while an operator or a long statement holds
// `runnable_workloads` (a lock on that table is no lost database, and a renewal that waited on it
// would end the node on a breach). A node that lost an instance renews its request locks only
// until its own pin refresh fences the instance; meanwhile the new owner's revival finds them
// taken and tries again later. Every key therefore comes back as pinned.
//
// Canonical lock order: the keys come sorted by primary key and are locked in that order, so
// multi-row writers can never deadlock with each other on overlapping sets. A row another
// transaction holds locked is skipped, not waited for: one held row must not hold up the renewal
// of every other. It comes out present and not renewed, and the caller lets that one lock's
// deadline run on.
//
// Rows: every renewed key (renewed), then every given key with whether its row is present.
inline constexpr const char* renew_requests = R"sql(WITH input AS MATERIALIZED (
    SELECT i.vm_id, i.promise_state_id, i.n, TRUE AS pinned
    FROM UNNEST($1::uuid[], $2::bigint[]) WITH ORDINALITY AS i(vm_id, promise_state_id, n)
),
locked AS MATERIALIZED (
    SELECT l.ctid
    FROM (SELECT * FROM input WHERE pinned ORDER BY n) AS k
    CROSS JOIN LATERAL (
        SELECT r.ctid
        FROM action_call_requests r
        WHERE r.vm_id = k.vm_id AND r.promise_state_id = k.promise_state_id
            AND r.locked_by = $3
        FOR UPDATE OF r SKIP LOCKED
    ) AS l
),
renewed AS (
    UPDATE action_call_requests r
    SET lock_expires_at = NOW() + ($4 * interval '1 microsecond')
    WHERE r.ctid = ANY (ARRAY(SELECT l.ctid FROM locked l))
    RETURNING r.vm_id, r.promise_state_id
)
SELECT vm_id, promise_state_id, TRUE AS renewed, TRUE AS present, TRUE AS pinned FROM renewed
UNION ALL
SELECT i.vm_id, i.promise_state_id, FALSE,
       EXISTS (
           SELECT 1 FROM action_call_requests e
           WHERE e.vm_id = i.vm_id AND e.promise_state_id = i.promise_state_id
           OFFSET 0),
       i.pinned
FROM input i)sql";

// Key by key through the primary key, as the renewal.
inline constexpr const char* verify_requests = R"sql(SELECT i.vm_id, i.promise_state_id,
       (r.vm_id IS NOT NULL) AS present,
       r.locked_by
FROM UNNEST($1::uuid[], $2::bigint[]) AS i(vm_id, promise_state_id)
LEFT JOIN LATERAL (
    SELECT r.vm_id, r.locked_by
    FROM action_call_requests r
    WHERE r.vm_id = i.vm_id AND r.promise_state_id = i.promise_state_id
    OFFSET 0
) AS r ON TRUE)sql";

// Storing a completion removes its call's request row in the same statement (the insert trigger),
// so a request row another transaction holds locked would hold up the whole batch. The rows are
// therefore locked here first, skipping a held one: its completion is not stored by this
// statement (stored result and removed request go together) and comes back as held, for the
// caller to record again later; the others are stored at once. A key with no request row is
// stored as it is. Each key is looked up on its own through the primary key (the requests table
// churns like the completions table, see `poll_completions`), in key order.
inline constexpr const char* insert_completions = R"sql(WITH input AS (
    SELECT * FROM UNNEST($1::uuid[], $2::bigint[], $3::bigint[], $4::bytea[])
        AS t(vm_id, promise_state_id, effect_number, execution_result)
),
-- Canonical lock order: take every request row lock in
-- primary key order before the insert's trigger removes the
-- rows, so multi-row writers can never deadlock with each
-- other on overlapping sets. A row another transaction holds
-- locked is skipped, not waited for: it comes out present
-- and not locked.
classified AS MATERIALIZED (
    SELECT k.vm_id, k.promise_state_id, k.effect_number, k.execution_result,
           l.vm_id IS NULL AND EXISTS (
               SELECT 1 FROM action_call_requests r
               WHERE r.vm_id = k.vm_id AND r.promise_state_id = k.promise_state_id
               OFFSET 0) AS held
    FROM (SELECT * FROM input ORDER BY vm_id, promise_state_id) AS k
    LEFT JOIN LATERAL (
        SELECT r.vm_id
        FROM action_call_requests r
        WHERE r.vm_id = k.vm_id AND r.promise_state_id = k.promise_state_id
        FOR UPDATE OF r SKIP LOCKED
    ) AS l ON TRUE
),
inserted AS (
    INSERT INTO action_call_completions
        (vm_id, promise_state_id, effect_number, execution_result)
    SELECT vm_id, promise_state_id, effect_number, execution_result
    FROM classified
    WHERE NOT held
    -- A late completion of an instance whose outcome is stored
    -- is not kept: the outcome removed that instance's
    -- completions, and nothing would ever read or remove this
    -- one. It counts as stored.
    AND NOT EXISTS (
        SELECT 1 FROM vm_execution_results o
        WHERE o.vm_id = classified.vm_id
        OFFSET 0)
    -- Canonical lock order: replayed keys contend on existing
    -- rows through the conflict arbiter, so insert in primary
    -- key order like every other multi-row writer on the
    -- trigger-swept tables.
    ORDER BY vm_id, promise_state_id
    ON CONFLICT (vm_id, promise_state_id) DO NOTHING
    RETURNING vm_id, promise_state_id
)
SELECT vm_id, promise_state_id, FALSE AS held FROM inserted
UNION ALL
SELECT vm_id, promise_state_id, TRUE FROM classified WHERE held)sql";

inline constexpr const char* completions_divergence = R"sql(SELECT t.vm_id, t.promise_state_id,
       (existing.effect_number IS DISTINCT FROM t.effect_number)
           AS effect_diverges
FROM UNNEST($1::uuid[], $2::bigint[], $3::bigint[], $4::bytea[])
    AS t(vm_id, promise_state_id, effect_number, execution_result)
JOIN action_call_completions existing
    USING (vm_id, promise_state_id)
WHERE (existing.effect_number, existing.execution_result)
    IS DISTINCT FROM (t.effect_number, t.execution_result))sql";

// The completions table churns: an analysis taken while it is nearly empty leaves statistics
// that say so long after rows pile up again in the freed pages, and a join with the keys then
// gets planned as a pass over the whole table (per key, in the worst plans). So each key is
// looked up on its own through the primary key (the lateral subquery is kept apart from the
// plan's joins), and the cost of a poll or an acknowledgement follows the number of keys
// whatever the statistics say. Recording requests checks the table the same way.
// The results returned carry at most $3 bytes (the first row always, however large): the rows
// whose running sum of result sizes, in the keys' order, stays within it. Each row says the
// position of its key ($1 and $2 counted from 1) and how many rows were found in all, so that
// the caller asks again from the key after the last row returned. The sizes are read from the
// stored values' headers, not from their bytes.
inline constexpr const char* poll_completions =
    R"sql(SELECT c.vm_id, c.promise_state_id, c.effect_number, c.execution_result, c.n, c.found
FROM (
    SELECT c.vm_id, c.promise_state_id, c.effect_number, c.execution_result, d.n,
           row_number() OVER w AS k,
           sum(octet_length(c.execution_result)) OVER w AS upto,
           count(*) OVER () AS found
    FROM UNNEST($1::uuid[], $2::bigint[]) WITH ORDINALITY AS d(vm_id, promise_state_id, n)
    CROSS JOIN LATERAL (
        SELECT c.vm_id, c.promise_state_id, c.effect_number, c.execution_result
        FROM action_call_completions c
        WHERE c.vm_id = d.vm_id AND c.promise_state_id = d.promise_state_id
        OFFSET 0
    ) AS c
    WINDOW w AS (ORDER BY d.n ROWS UNBOUNDED PRECEDING)
) AS c
WHERE c.k = 1 OR c.upto <= $3
ORDER BY c.n)sql";

// One primary-key lookup per key as in `poll_completions`; the rows locked are then deleted by
// their row addresses, which the lock keeps in place until the delete.
inline constexpr const char* ack_completions =
    R"sql(-- Canonical lock order: take every target row lock in
-- primary key order before mutating, so multi-row writers
-- can never deadlock with each other on overlapping sets.
-- The keys are sorted first and each is looked up and locked
-- in turn, so the locks follow that order.
WITH locked AS MATERIALIZED (
    SELECT c.ctid
    FROM (
        SELECT d.vm_id, d.promise_state_id
        FROM UNNEST($1::uuid[], $2::bigint[]) AS d(vm_id, promise_state_id)
        ORDER BY d.vm_id, d.promise_state_id
    ) AS k
    CROSS JOIN LATERAL (
        SELECT c.ctid
        FROM action_call_completions c
        WHERE c.vm_id = k.vm_id AND c.promise_state_id = k.promise_state_id
        FOR UPDATE OF c
    ) AS c
)
DELETE FROM action_call_completions c
WHERE c.ctid = ANY (ARRAY(SELECT l.ctid FROM locked l)))sql";

inline constexpr const char* insert_sleeps = R"sql(INSERT INTO sleep_requests
    (vm_id, promise_state_id, effect_number, wake_at)
SELECT t.vm_id, t.promise_state_id, t.effect_number,
       NOW() + (t.wake_micros * interval '1 microsecond')
FROM UNNEST($1::uuid[], $2::bigint[], $3::bigint[], $4::bigint[])
    AS t(vm_id, promise_state_id, effect_number, wake_micros)
-- Canonical lock order: replayed keys contend on existing
-- rows through the conflict arbiter, so insert in primary
-- key order like every other multi-row writer on the
-- trigger-swept tables.
ORDER BY t.vm_id, t.promise_state_id
ON CONFLICT (vm_id, promise_state_id) DO NOTHING
RETURNING vm_id, promise_state_id)sql";

inline constexpr const char* sleeps_divergence = R"sql(SELECT t.vm_id, t.promise_state_id
FROM UNNEST($1::uuid[], $2::bigint[], $3::bigint[])
    AS t(vm_id, promise_state_id, effect_number)
JOIN sleep_requests existing
    USING (vm_id, promise_state_id)
WHERE existing.effect_number IS DISTINCT FROM t.effect_number)sql";

inline constexpr const char* poll_due_sleeps = R"sql(SELECT s.vm_id, s.promise_state_id
FROM sleep_requests s
JOIN UNNEST($1::uuid[], $2::bigint[]) AS d(vm_id, promise_state_id)
    ON s.vm_id = d.vm_id AND s.promise_state_id = d.promise_state_id
WHERE s.wake_at <= NOW())sql";

inline constexpr const char* sleep_wakes = R"sql(SELECT s.vm_id, s.promise_state_id,
       (EXTRACT(EPOCH FROM (s.wake_at - NOW())) * 1000000)::bigint AS remaining_micros
FROM sleep_requests s
JOIN UNNEST($1::uuid[], $2::bigint[]) AS d(vm_id, promise_state_id)
    ON s.vm_id = d.vm_id AND s.promise_state_id = d.promise_state_id)sql";

inline constexpr const char* ack_sleeps =
    R"sql(-- Canonical lock order: take every target row lock in
-- primary key order before mutating, so multi-row writers
-- can never deadlock with each other on overlapping sets.
WITH locked AS MATERIALIZED (
    SELECT s.vm_id, s.promise_state_id
    FROM sleep_requests s
    JOIN UNNEST($1::uuid[], $2::bigint[]) AS d(vm_id, promise_state_id)
        ON s.vm_id = d.vm_id AND s.promise_state_id = d.promise_state_id
    ORDER BY s.vm_id, s.promise_state_id
    FOR UPDATE OF s
)
DELETE FROM sleep_requests s
USING locked l
WHERE s.vm_id = l.vm_id AND s.promise_state_id = l.promise_state_id)sql";

// A snapshot stored as chunks (`chunks` not NULL, see `store_snapshots`) comes back as a row per
// chunk found (`part`: its position in the row's list, from 1), read in the same statement as the
// row, so that the reader can check that every chunk is there and is the one named before joining
// them; the row (`part` 0) holds the bytes of a snapshot without chunks. The chunks are looked up
// one by one through the primary key.
inline constexpr const char* load_for_revive = R"sql(SELECT 0::bigint AS part, s.snapshot AS bytes,
       s.chunks, s.executable_id
FROM vm_runtime_snapshots s
WHERE s.vm_id = $1
UNION ALL
SELECT k.n, c.bytes, NULL, NULL
FROM vm_runtime_snapshots s
CROSS JOIN LATERAL generate_series(1, length(s.chunks) / 32) AS k(n)
CROSS JOIN LATERAL (
    SELECT c.bytes FROM vm_runtime_snapshot_chunks c
    WHERE c.vm_id = s.vm_id AND c.chunk_hash = substring(s.chunks FROM (k.n - 1) * 32 + 1 FOR 32)
    OFFSET 0) AS c
WHERE s.vm_id = $1 AND s.chunks IS NOT NULL)sql";

// A finished instance's snapshot is not sent: it is never run again. Chunks as in
// `load_for_revive`, each row naming its instance and its position `n` in $1 (counted from 1).
// The snapshots returned carry at most $2 bytes (the first instance's always, however large):
// the instances, in $1's order, whose running sum of snapshot sizes (the row's own bytes and
// its chunks') stays within it; the caller asks again from the instance after the last one
// returned. The sizes are read from the stored values' headers, not from their bytes; only
// the instances taken have their bytes read.
inline constexpr const char* read_for_revival = R"sql(WITH sized AS MATERIALIZED (
    SELECT i.vm_id, i.n, (r.vm_id IS NOT NULL) AS finished,
           CASE WHEN r.vm_id IS NULL THEN
               COALESCE(octet_length(s.snapshot), 0) + COALESCE((
                   SELECT sum(octet_length(c.bytes))
                   FROM generate_series(1, length(s.chunks) / 32) AS k(n)
                   CROSS JOIN LATERAL (
                       SELECT c.bytes FROM vm_runtime_snapshot_chunks c
                       WHERE c.vm_id = s.vm_id
                           AND c.chunk_hash = substring(s.chunks FROM (k.n - 1) * 32 + 1 FOR 32)
                       OFFSET 0) AS c), 0)
           ELSE 0 END AS size
    FROM UNNEST($1::uuid[]) WITH ORDINALITY AS i(vm_id, n)
    LEFT JOIN vm_execution_results r ON r.vm_id = i.vm_id
    LEFT JOIN vm_runtime_snapshots s ON s.vm_id = i.vm_id
),
taken AS MATERIALIZED (
    SELECT t.vm_id, t.n, t.finished
    FROM (
        SELECT z.vm_id, z.n, z.finished,
               row_number() OVER w AS k,
               sum(z.size) OVER w AS upto
        FROM sized z
        WINDOW w AS (ORDER BY z.n ROWS UNBOUNDED PRECEDING)
    ) AS t
    WHERE t.k = 1 OR t.upto <= $2
)
SELECT t.vm_id, t.n, 0::bigint AS part, t.finished,
       CASE WHEN NOT t.finished THEN s.snapshot END AS bytes,
       CASE WHEN NOT t.finished THEN s.chunks END AS chunks,
       s.executable_id
FROM taken t
LEFT JOIN vm_runtime_snapshots s ON s.vm_id = t.vm_id
UNION ALL
SELECT s.vm_id, t.n, k.n, FALSE, c.bytes, NULL, NULL
FROM taken t
JOIN vm_runtime_snapshots s ON s.vm_id = t.vm_id
CROSS JOIN LATERAL generate_series(1, length(s.chunks) / 32) AS k(n)
CROSS JOIN LATERAL (
    SELECT c.bytes FROM vm_runtime_snapshot_chunks c
    WHERE c.vm_id = s.vm_id AND c.chunk_hash = substring(s.chunks FROM (k.n - 1) * 32 + 1 FOR 32)
    OFFSET 0) AS c
WHERE NOT t.finished AND s.chunks IS NOT NULL)sql";

inline constexpr const char* load_executable =
    R"sql(SELECT bytecode, name, version FROM vm_executables
WHERE id = $1)sql";

// Which of the given chunks (instance, hash) are stored already, looked up one by one through
// the primary key.
inline constexpr const char* stored_chunks = R"sql(SELECT r.vm_id, r.chunk_hash
FROM UNNEST($1::uuid[], $2::bytea[]) AS r(vm_id, chunk_hash)
WHERE EXISTS (
    SELECT 1 FROM vm_runtime_snapshot_chunks c
    WHERE c.vm_id = r.vm_id AND c.chunk_hash = r.chunk_hash
    OFFSET 0))sql";

// The chunks a snapshot store is about to name, written ahead of it, conditioned on the pin as
// every write for an instance ($4, or null for none); for an instance whose snapshot row is gone
// nothing is written (its store skips it). A chunk already stored is left as it is: its hash
// names its bytes. The keys come sorted and are inserted in that order. Rows: the instances
// refused for their pin (nothing written for them). Only the keys and their pin checks are
// materialized; the bytes are read from the parameter by the insert.
inline constexpr const char* insert_chunks = R"sql(WITH pins AS MATERIALIZED (
    SELECT b.vm_id,
           $4::uuid IS NULL OR NOT EXISTS (
               SELECT 1 FROM runnable_workloads w
               WHERE w.workload_id = b.vm_id
                   AND (w.node_id IS DISTINCT FROM $4 OR w.expires_at <= NOW())
               OFFSET 0) AS pinned
    FROM (SELECT DISTINCT vm_id FROM UNNEST($1::uuid[]) AS u(vm_id)) AS b
),
inserted AS (
    INSERT INTO vm_runtime_snapshot_chunks (vm_id, chunk_hash, bytes)
    SELECT t.vm_id, t.chunk_hash, t.bytes
    FROM UNNEST($1::uuid[], $2::bytea[], $3::bytea[]) AS t(vm_id, chunk_hash, bytes)
    WHERE ($4::uuid IS NULL OR NOT EXISTS (
        SELECT 1 FROM runnable_workloads w
        WHERE w.workload_id = t.vm_id
            AND (w.node_id IS DISTINCT FROM $4 OR w.expires_at <= NOW())
        OFFSET 0))
    AND EXISTS (
        SELECT 1 FROM vm_runtime_snapshots s
        WHERE s.vm_id = t.vm_id
        OFFSET 0)
    ON CONFLICT (vm_id, chunk_hash) DO NOTHING
)
SELECT vm_id FROM pins WHERE NOT pinned)sql";

// $3: the node whose pin each snapshot is conditioned on (see the request insert), or null for
// none. $4: each snapshot's chunk list (the hashes of its chunks in order, 32 bytes each), or
// null for a snapshot kept in its row ($2; empty for a chunked one). $5, $6: the distinct chunks
// the snapshots name (instance, hash), sorted; $7: how many of them each instance names. Rows:
// the instances refused for their pin (`incomplete` false), then those whose chunks were not all
// found (true); nothing is written for either.
//
// Every chunk named is locked against removal until the statement commits. A chunk that another
// writer of the instance removed while this statement waited for its snapshot row is not found
// (the lock skips a row deleted since the statement began), and the instance counts as
// incomplete: its store writes the chunks again and retries. Once the row is written, the
// instance's chunks that it no longer names are deleted. The rows are locked in primary-key
// order, snapshot rows first, then chunks.
//
// Only the ids, the chunk keys and their checks are materialized: the bytes are read from the
// parameter by the write itself. A snapshot copied into a materialized CTE (a tuple store that
// spills to a temporary file past `work_mem`) costs a second and third pass over its bytes,
// several seconds for tens of MiB.
inline constexpr const char* store_snapshots =
    R"sql(WITH pins AS MATERIALIZED (
    SELECT b.vm_id,
           $3::uuid IS NULL OR NOT EXISTS (
               SELECT 1 FROM runnable_workloads w
               WHERE w.workload_id = b.vm_id
                   AND (w.node_id IS DISTINCT FROM $3 OR w.expires_at <= NOW())
               OFFSET 0) AS pinned
    FROM UNNEST($1::uuid[]) AS b(vm_id)
),
-- Canonical lock order (see the renewal statement in
-- action_call_requests): overlapping snapshot writes are only
-- reachable cross-node in the post-steal dual-ownership
-- window; rows are locked in primary key order, the order
-- every multi-row writer of this table takes, so that two
-- such writers never wait on each other in a cycle.
locked AS MATERIALIZED (
    SELECT s.vm_id
    FROM vm_runtime_snapshots s
    JOIN pins b ON s.vm_id = b.vm_id
    WHERE b.pinned
    ORDER BY s.vm_id
    FOR UPDATE OF s
),
kept AS MATERIALIZED (
    SELECT k.vm_id, k.chunk_hash
    FROM (
        SELECT r.vm_id, r.chunk_hash
        FROM UNNEST($5::uuid[], $6::bytea[]) AS r(vm_id, chunk_hash)
        JOIN locked l ON l.vm_id = r.vm_id
        ORDER BY r.vm_id, r.chunk_hash
    ) AS k
    CROSS JOIN LATERAL (
        SELECT 1 FROM vm_runtime_snapshot_chunks c
        WHERE c.vm_id = k.vm_id AND c.chunk_hash = k.chunk_hash
        FOR KEY SHARE OF c
    ) AS c
),
complete AS MATERIALIZED (
    SELECT l.vm_id
    FROM locked l
    JOIN UNNEST($1::uuid[], $7::bigint[]) AS e(vm_id, named) ON e.vm_id = l.vm_id
    LEFT JOIN (SELECT vm_id, count(*) AS found FROM kept GROUP BY vm_id) AS f
        ON f.vm_id = l.vm_id
    WHERE e.named = COALESCE(f.found, 0)
),
removed AS (
    DELETE FROM vm_runtime_snapshot_chunks c
    USING complete k
    WHERE c.vm_id = k.vm_id
        AND NOT EXISTS (
            SELECT 1 FROM kept r WHERE r.vm_id = c.vm_id AND r.chunk_hash = c.chunk_hash)
),
stored AS (
    UPDATE vm_runtime_snapshots AS s
    SET snapshot = b.snapshot, chunks = b.chunks, updated_at = NOW()
    FROM UNNEST($1::uuid[], $2::bytea[], $4::bytea[]) AS b(vm_id, snapshot, chunks)
    JOIN complete k ON k.vm_id = b.vm_id
    WHERE s.vm_id = b.vm_id
)
SELECT vm_id, FALSE AS incomplete FROM pins WHERE NOT pinned
UNION ALL
SELECT l.vm_id, TRUE FROM locked l
WHERE NOT EXISTS (SELECT 1 FROM complete k WHERE k.vm_id = l.vm_id))sql";

// $4: the node whose pin each outcome is conditioned on (see the request insert), or null for
// none. Rows: each instance whose outcome is stored (written now or identical to the stored
// one), then each refused for its pin (nothing written). As for snapshots, only the ids and
// their pin checks are materialized, and the values are read from the parameters by the insert.
// The ids come sorted, and the insert takes them in that order (the order every writer of this
// table locks its rows in) without sorting the values: its filter is the same pin check, looked
// up per row (OFFSET 0 keeps it a lookup rather than a join that could reorder the rows), which
// answers as `pins` does in the same statement (one snapshot, one NOW()).
inline constexpr const char* record_outcomes =
    R"sql(WITH pins AS MATERIALIZED (
    SELECT o.vm_id,
           $4::uuid IS NULL OR NOT EXISTS (
               SELECT 1 FROM runnable_workloads w
               WHERE w.workload_id = o.vm_id
                   AND (w.node_id IS DISTINCT FROM $4 OR w.expires_at <= NOW())
               OFFSET 0) AS pinned
    FROM UNNEST($1::uuid[]) AS o(vm_id)
),
recorded AS (
    INSERT INTO vm_execution_results (vm_id, result, error)
    SELECT o.vm_id, o.result, o.error
    FROM UNNEST($1::uuid[], $2::bytea[], $3::bytea[]) AS o(vm_id, result, error)
    WHERE $4::uuid IS NULL OR NOT EXISTS (
        SELECT 1 FROM runnable_workloads w
        WHERE w.workload_id = o.vm_id
            AND (w.node_id IS DISTINCT FROM $4 OR w.expires_at <= NOW())
        OFFSET 0)
    ON CONFLICT (vm_id) DO UPDATE
    SET result = EXCLUDED.result, error = EXCLUDED.error
    WHERE vm_execution_results.result IS NOT DISTINCT FROM EXCLUDED.result
        AND vm_execution_results.error IS NOT DISTINCT FROM EXCLUDED.error
    RETURNING vm_id
)
SELECT vm_id, FALSE AS refused FROM recorded
UNION ALL
SELECT vm_id, TRUE FROM pins WHERE NOT pinned)sql";

}  // namespace trelvon::backend_postgres::sql
