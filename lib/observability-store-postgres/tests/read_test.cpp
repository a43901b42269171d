#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres/observability_events/common.hpp>
#include <trelvon/observability_store_postgres/observability_events/query.hpp>
#include <trelvon/observability_store_postgres/observability_events/state.hpp>
#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trelvon::observability_store_postgres {
namespace {

namespace vd = vm_driver;
namespace oe = observability_events;
namespace oep = observability_events_payload;
using secret_string::SecretString;
using timestamp::UtcMicros;
using namespace std::chrono_literals;

const auto node_a = *ids::NodeId::from_str("00000000-0000-4000-8000-00000000000a");
const auto node_b = *ids::NodeId::from_str("00000000-0000-4000-8000-00000000000b");
const auto vm_1 = *ids::InstanceId::from_str("10000000-0000-4000-8000-000000000001");
const auto vm_2 = *ids::InstanceId::from_str("20000000-0000-4000-8000-000000000002");
const auto vm_3 = *ids::InstanceId::from_str("30000000-0000-4000-8000-000000000003");
constexpr std::int64_t t0 = 1'700'000'000'000'000;

UtcMicros at(std::int64_t seconds) {
  return UtcMicros{t0 + seconds * 1'000'000};
}

vd::Observation started() {
  return vd::ObservedVmStarted{};
}
vd::Observation completed() {
  return vd::ObservedEffectEmitted{3, vd::SummaryComplete{}};
}
vd::Observation raised(std::string type) {
  return vd::ObservedEffectEmitted{3, vd::SummaryUnhandledException{std::move(type)}};
}
vd::Observation action() {
  return vd::ObservedEffectEmitted{1, vd::SummaryActionCall{0, "fetch", std::nullopt}};
}
vd::Observation stopped(vd::Error::Kind kind) {
  return vd::ObservedVmStopped{vd::StopReason{kind, std::nullopt}};
}

StoredEvent ev(ids::NodeId node, std::uint64_t seq, UtcMicros when, ids::InstanceId vm,
               std::uint64_t run_seq, vd::Observation o) {
  return StoredEvent{node, seq, when, oep::Payload{vd::VmDriverPayload{vm, run_seq, std::move(o)}}};
}

class ReadTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto write = open_write_pool(PoolConfig{SecretString::from_str(db_url()), 2, 60s});
    ASSERT_TRUE(write.has_value()) << write.error().message();
    auto migrated = observability_store_postgres_migrations::run(*write);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
    write_.emplace(std::move(*write));
    auto read = open_read_pool(PoolConfig{SecretString::from_str(db_url()), 2, 10s});
    ASSERT_TRUE(read.has_value()) << read.error().message();
    read_.emplace(std::move(*read));
  }
  void append(std::vector<StoredEvent> batch) {
    auto r = write_->append_events(batch);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The rows of a literal SELECT, for decoding rows the schema's checks would refuse.
  pg::Rows literal(const std::string& sql) {
    auto conn = read_->pool().acquire();
    auto rows = conn->query(sql.c_str());
    if (!rows) throw std::runtime_error(rows.error().message());
    return std::move(*rows);
  }
  std::optional<Store> write_;
  std::optional<Store> read_;
};

std::string positions(const std::vector<StoredEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", e.node_id == node_a ? 'a' : 'b', e.node_sequence);
  }
  return out;
}

// Walks every page of a read: the items of each page in order, "|" between pages.
template <typename Read>
std::string walk(Read read) {
  std::string out;
  decltype(read(std::nullopt)->next) after;
  for (int pages = 0; pages < 20; ++pages) {
    auto page = read(after);
    if (!page) return "error: " + page.error().message();
    if (page->items.empty()) {
      if (page->next) return out + " (empty page with a next)";
      return out;
    }
    if (!page->next) return out + " (page without a next)";
    if (!out.empty()) out += " | ";
    out += positions(page->items);
    after = page->next;
  }
  return out + " (no end)";
}

TEST(ReadStatements, EveryClientValueIsABoundParameter) {
  const auto cursor = oe::eqb::EventPosition{at(1), node_a, 5};
  struct Case {
    std::string name;
    Statement statement;
    std::string sql;
    std::size_t params;
  };
  Statement instances_with_cursor;
  oe::push_list_query(instances_with_cursor, at(0), at(9), 7, oe::sqb::InstanceCursor{at(1), vm_1});
  Statement instances;
  oe::push_list_query(instances, at(0), at(9), 7, std::nullopt);
  const std::string event_head =
      "\n            SELECT node_id, node_sequence, at, kind, payload"
      "\n            FROM observability_events"
      "\n            WHERE ";
  const std::string instance_head =
      "\n        SELECT \n    vm_id,\n    last_at,\n    last_node_id,\n    last_node_sequence,\n"
      "    last_run_sequence,\n    last_kind,\n    run_node_id,\n    run_started_at,\n"
      "    stopped_at,\n    stop_kind,\n    outcome_at,\n    outcome_kind,\n    workflow_name,\n"
      "    workflow_version\n"
      "\n        FROM observability_vm_instances"
      "\n        WHERE ";
  const Case cases[] = {
      {"list with cursor", oe::list_events_statement(at(0), at(9), 7, oe::eqb::ListCursor{cursor}),
       event_head +
           "at >= $1 AND at < $2 AND (at, node_id, node_sequence) < ($3, $4, $5) ORDER BY at "
           "DESC, node_id DESC, node_sequence DESC LIMIT $6",
       6},
      {"list", oe::list_events_statement(at(0), at(9), UINT64_MAX, std::nullopt),
       event_head +
           "at >= $1 AND at < $2 ORDER BY at DESC, node_id DESC, node_sequence DESC LIMIT $3",
       3},
      {"tail with cursor", oe::tail_statement(node_a, 7, oe::eqb::TailCursor{-1}),
       event_head + "node_id = $1 AND node_sequence > $2 ORDER BY node_sequence LIMIT $3", 3},
      {"tail", oe::tail_statement(node_a, 7, std::nullopt),
       event_head + "node_id = $1 ORDER BY node_sequence LIMIT $2", 2},
      {"timeline with cursor",
       oe::vm_timeline_statement(vm_1, 7, oe::eqb::VmTimelineCursor{cursor}),
       event_head + "payload ? 'vm_id' AND ((payload->>'vm_id')::uuid) = $1 AND (at, node_id, "
                    "node_sequence) > ($2, $3, $4) ORDER BY at, node_id, node_sequence LIMIT $5",
       5},
      {"timeline", oe::vm_timeline_statement(vm_1, 7, std::nullopt),
       event_head + "payload ? 'vm_id' AND ((payload->>'vm_id')::uuid) = $1 ORDER BY at, node_id, "
                    "node_sequence LIMIT $2",
       2},
      {"instances with cursor", instances_with_cursor,
       instance_head +
           "last_at >= $1 AND last_at < $2 AND (last_at, vm_id) < ($3, $4) ORDER BY last_at "
           "DESC, vm_id DESC LIMIT $5",
       5},
      {"instances", instances,
       instance_head + "last_at >= $1 AND last_at < $2 ORDER BY last_at DESC, vm_id DESC LIMIT $3",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.statement.sql(), c.sql);
    EXPECT_EQ(c.statement.params().size(), c.params);
  }
  EXPECT_EQ(oe::get_instance_sql(),
            "\n            SELECT \n    vm_id,\n    last_at,\n    last_node_id,\n"
            "    last_node_sequence,\n    last_run_sequence,\n    last_kind,\n    run_node_id,\n"
            "    run_started_at,\n    stopped_at,\n    stop_kind,\n    outcome_at,\n"
            "    outcome_kind,\n    workflow_name,\n    workflow_version\n\n"
            "            FROM observability_vm_instances\n"
            "            WHERE vm_id = $1\n            ");
}

TEST_F(ReadTest, ListWalksNewestFirstWithoutRepeatsOrGaps) {
  // Two nodes; a5 and b2 share an instant, so the node id breaks the tie.
  append({ev(node_a, 1, at(1), vm_1, 0, started()), ev(node_a, 2, at(2), vm_1, 1, action()),
          ev(node_b, 2, at(3), vm_2, 0, started()), ev(node_a, 5, at(3), vm_1, 2, completed()),
          ev(node_b, 3, at(4), vm_2, 1, action()), ev(node_a, 6, at(9), vm_1, 3, action())});
  struct Case {
    std::string name;
    UtcMicros from, to;
    std::uint64_t limit;
    std::string pages;
  };
  const Case cases[] = {
      {"pages of two", at(0), at(9), 2, "b3 b2 | a5 a2 | a1"},
      {"one page shorter than the limit", at(0), at(9), 100, "b3 b2 a5 a2 a1"},
      {"from is inclusive", at(3), at(9), 1, "b3 | b2 | a5"},
      {"from equal to to", at(3), at(3), 5, ""},
      {"from after to", at(4), at(3), 5, ""},
      {"the largest limit", at(0), at(10), UINT64_MAX, "a6 b3 b2 a5 a2 a1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk([&](const std::optional<oe::eqb::ListCursor>& after) {
                return read_->list_events(c.from, c.to, c.limit, after);
              }),
              c.pages);
  }
  auto first = read_->list_events(at(0), at(9), 1, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->next->encode(), fmt::format("{}/{}/3", t0 + 4'000'000, node_b.to_string()));
  EXPECT_EQ(first->items[0].payload, (oep::Payload{vd::VmDriverPayload{vm_2, 1, action()}}));
}

TEST_F(ReadTest, TailFollowsOneNodeByPosition) {
  append({ev(node_a, 0, at(5), vm_1, 0, started()), ev(node_a, 3, at(1), vm_1, 1, action()),
          ev(node_b, 1, at(2), vm_2, 0, started()), ev(node_a, 4, at(2), vm_1, 2, completed())});
  struct Case {
    std::string name;
    ids::NodeId node;
    std::optional<std::int64_t> after;
    std::uint64_t limit;
    std::string pages;
  };
  const auto node_c = *ids::NodeId::from_str("00000000-0000-4000-8000-00000000000c");
  const Case cases[] = {
      {"from the start", node_a, std::nullopt, 2, "a0 a3 | a4"},
      {"past -1 lies every event", node_a, -1, 10, "a0 a3 a4"},
      {"past a gap", node_a, 0, 10, "a3 a4"},
      {"past the last event", node_a, 4, 10, ""},
      {"a node that emitted nothing", node_c, std::nullopt, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<oe::eqb::TailCursor> start;
    if (c.after) start = oe::eqb::TailCursor{*c.after};
    bool first = true;
    EXPECT_EQ(walk([&](const std::optional<oe::eqb::TailCursor>& after) {
                auto cursor = first ? start : after;
                first = false;
                return read_->tail(c.node, c.limit, cursor);
              }),
              c.pages);
  }
  auto last = read_->tail(node_a, 10, std::nullopt);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->next->encode(), "4");
}

TEST_F(ReadTest, TimelineMergesTheNodesOfOneVmOldestFirst) {
  // vm_1 ran on a, then on b; vm_2's events never show.
  append({ev(node_a, 1, at(1), vm_1, 0, started()), ev(node_a, 2, at(2), vm_2, 0, started()),
          ev(node_a, 3, at(3), vm_1, 1, stopped(vd::Error::Kind::Cancelled)),
          ev(node_b, 1, at(3), vm_1, 0, started()), ev(node_b, 2, at(4), vm_1, 1, completed())});
  struct Case {
    std::string name;
    ids::InstanceId vm;
    std::uint64_t limit;
    std::string pages;
  };
  const Case cases[] = {
      {"pages of two", vm_1, 2, "a1 a3 | b1 b2"},
      {"one page", vm_1, 1000, "a1 a3 b1 b2"},
      {"a VM no event names", vm_3, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk([&](const std::optional<oe::eqb::VmTimelineCursor>& after) {
                return read_->vm_timeline(c.vm, c.limit, after);
              }),
              c.pages);
  }
}

std::string instance_ids(const std::vector<oe::sqb::InstanceRecord>& items) {
  std::string out;
  for (const auto& r : items) {
    if (!out.empty()) out += ' ';
    out += r.vm_id == vm_1 ? "vm1" : r.vm_id == vm_2 ? "vm2" : "vm3";
  }
  return out;
}

TEST_F(ReadTest, InstancesAsTheTriggerKeepsThem) {
  const auto k = [](std::string_view tag) { return *oep::Kind::from_tag(tag); };
  // vm_1: a run that completed and stopped, then a newer run that has not stopped.
  // vm_2: known only from a stop. vm_3: raised, from a start that named no workflow.
  append({ev(node_a, 1, at(1), vm_1, 0, vd::ObservedVmStarted{"order_flow", "v1"}),
          ev(node_a, 2, at(2), vm_1, 1, completed()),
          ev(node_a, 3, at(3), vm_1, 2, stopped(vd::Error::Kind::NoReadyFramesOrWaitingPromises)),
          ev(node_b, 1, at(2), vm_2, 4, stopped(vd::Error::Kind::Cancelled)),
          ev(node_b, 2, at(5), vm_3, 0, started()),
          ev(node_b, 3, at(6), vm_3, 1, raised("ValueError"))});
  append({ev(node_b, 7, at(7), vm_1, 0, vd::ObservedVmStarted{"order_flow", "v2"})});

  auto one = read_->get_instance(vm_1);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(**one, (oe::sqb::InstanceRecord{
                       vm_1, oe::sqb::LastEvent{at(7), node_b, 7, 0, k("vm_driver.vm_started")},
                       oe::sqb::Run{node_b, at(7), std::nullopt},
                       oe::sqb::Outcome{at(2), oe::sqb::OutcomeKind::complete},
                       oe::sqb::Workflow{"order_flow", "v2"}}));
  auto two = read_->get_instance(vm_2);
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ(**two,
            (oe::sqb::InstanceRecord{
                vm_2, oe::sqb::LastEvent{at(2), node_b, 1, 4, k("vm_driver.vm_stopped.cancelled")},
                std::nullopt, std::nullopt}));
  auto three = read_->get_instance(vm_3);
  ASSERT_TRUE(three.has_value() && three->has_value());
  EXPECT_EQ((*three)->outcome,
            (oe::sqb::Outcome{at(6), oe::sqb::OutcomeKind::unhandled_exception}));
  EXPECT_EQ((*three)->workflow, std::nullopt);
  auto absent =
      read_->get_instance(*ids::InstanceId::from_str("40000000-0000-4000-8000-000000000004"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);

  // The first run of vm_3 stops later: served with its reason.
  append({ev(node_b, 4, at(8), vm_3, 2, stopped(vd::Error::Kind::NoReadyFramesOrWaitingPromises))});
  three = read_->get_instance(vm_3);
  EXPECT_EQ((*three)->latest_run,
            (oe::sqb::Run{node_b, at(5),
                          oe::sqb::Stopped{at(8), k("vm_driver.vm_stopped."
                                                    "no_ready_frames_or_waiting_promises")}}));

  struct Case {
    std::string name;
    UtcMicros from, to;
    std::uint64_t limit;
    std::string pages;
  };
  const Case cases[] = {
      {"pages of two", at(0), at(10), 2, "vm3 vm1 | vm2"},
      {"to is exclusive", at(0), at(8), 100, "vm1 vm2"},
      {"from equal to to", at(2), at(2), 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::optional<oe::sqb::InstanceCursor> after;
    for (int pages = 0; pages < 10; ++pages) {
      auto page = read_->list_instances(c.from, c.to, c.limit, after);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      if (page->items.empty()) {
        EXPECT_FALSE(page->next.has_value());
        break;
      }
      ASSERT_TRUE(page->next.has_value());
      if (!out.empty()) out += " | ";
      out += instance_ids(page->items);
      after = page->next;
    }
    EXPECT_EQ(out, c.pages);
  }
  auto page = read_->list_instances(at(0), at(10), 1, std::nullopt);
  EXPECT_EQ(page->next->encode(), fmt::format("{}/{}", t0 + 8'000'000, vm_3.to_string()));
}

// One instance row with every column given as SQL text.
struct InstanceRow {
  std::string last_node_sequence = "1";
  std::string last_run_sequence = "0";
  std::string last_kind = "'vm_driver.vm_started'";
  std::string run_node_id = "NULL";
  std::string run_started_at = "NULL";
  std::string stopped_at = "NULL";
  std::string stop_kind = "NULL";
  std::string outcome_at = "NULL";
  std::string outcome_kind = "NULL";
  std::string workflow_name = "NULL";
  std::string workflow_version = "NULL";

  std::string sql() const {
    return fmt::format(
        "SELECT '10000000-0000-4000-8000-000000000001'::uuid AS vm_id, "
        "'2023-11-14T22:13:20Z'::timestamptz AS last_at, "
        "'00000000-0000-4000-8000-00000000000a'::uuid AS last_node_id, "
        "{}::bigint AS last_node_sequence, {}::bigint AS last_run_sequence, "
        "{}::text AS last_kind, {}::uuid AS run_node_id, {}::timestamptz AS run_started_at, "
        "{}::timestamptz AS stopped_at, {}::text AS stop_kind, {}::timestamptz AS outcome_at, "
        "{}::text AS outcome_kind, {}::text AS workflow_name, {}::text AS workflow_version",
        last_node_sequence, last_run_sequence, last_kind, run_node_id, run_started_at, stopped_at,
        stop_kind, outcome_at, outcome_kind, workflow_name, workflow_version);
  }
};

TEST_F(ReadTest, InstanceRowsDecodeOrFailTheRead) {
  const std::string run = "'00000000-0000-4000-8000-00000000000b'";
  const std::string when = "'2023-11-14T22:13:21Z'";
  struct Case {
    std::string name;
    InstanceRow row;
    std::string error;  // empty: decodes
    // What the record holds: "run", "stop", "outcome", "workflow name/version", space-separated.
    std::string shape;
  };
  const Case cases[] = {
      {"no run although stop and start hold values",
       {.run_started_at = when, .stopped_at = when, .stop_kind = "'vm_driver.vm_started'"},
       "",
       ""},
      {"a run without a stop", {.run_node_id = run, .run_started_at = when}, "", "run"},
      {"a run with a stop",
       {.run_node_id = run,
        .run_started_at = when,
        .stopped_at = when,
        .stop_kind = "'vm_driver.vm_stopped.step'"},
       "",
       "run stop"},
      {"a stop kind outside the stops",
       {.run_node_id = run,
        .run_started_at = when,
        .stopped_at = when,
        .stop_kind = "'vm_driver.vm_started'"},
       "decoding the result: kind: unexpected tag \"vm_driver.vm_started\"",
       ""},
      {"a stop without its time",
       {.run_node_id = run, .run_started_at = when, .stop_kind = "'vm_driver.vm_stopped.step'"},
       "decoding the result: column stopped_at is NULL in row 0",
       ""},
      {"a run without its start",
       {.run_node_id = run},
       "decoding the result: column run_started_at is NULL in row 0",
       ""},
      {"an outcome",
       {.outcome_at = when, .outcome_kind = "'vm_driver.effect_emitted.complete'"},
       "",
       "outcome"},
      {"an outcome of another effect",
       {.outcome_at = when, .outcome_kind = "'vm_driver.effect_emitted.action_call'"},
       "decoding the result: kind: unexpected tag \"vm_driver.effect_emitted.action_call\"",
       ""},
      {"an outcome without its time",
       {.outcome_kind = "'vm_driver.effect_emitted.unhandled_exception'"},
       "decoding the result: column outcome_at is NULL in row 0",
       ""},
      {"a last kind that is no tag",
       {.last_kind = "'vm_driver.\"odd'"},
       "decoding the result: kind: unexpected tag \"vm_driver.\\\"odd\"",
       ""},
      {"a negative node sequence",
       {.last_node_sequence = "-2"},
       "decoding the result: node_sequence: negative position -2",
       ""},
      {"a workflow",
       {.workflow_name = "'order_flow'", .workflow_version = "'v2'"},
       "",
       "workflow order_flow/v2"},
      {"a workflow without a version",
       {.workflow_name = "'order_flow'"},
       "",
       "workflow order_flow/"},
      {"a version without a workflow", {.workflow_version = "'v2'"}, "", ""},
      {"a negative run sequence",
       {.last_run_sequence = "-3"},
       "decoding the result: run_sequence: negative position -3",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = literal(c.row.sql());
    auto record = oe::decode_instance(rows, 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error().kind(), pg::Error::Kind::decode);
      EXPECT_EQ(record.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(record.has_value()) << record.error().message();
    std::string shape;
    const auto add = [&](bool present, const char* word) {
      if (!present) return;
      if (!shape.empty()) shape += ' ';
      shape += word;
    };
    add(record->latest_run.has_value(), "run");
    add(record->latest_run && record->latest_run->stopped.has_value(), "stop");
    add(record->outcome.has_value(), "outcome");
    if (record->workflow) {
      const std::string workflow =
          "workflow " + record->workflow->name + "/" + record->workflow->version;
      add(true, workflow.c_str());
    }
    EXPECT_EQ(shape, c.shape);
  }
}

TEST_F(ReadTest, EventRowsDecodeOrFailTheRead) {
  const std::string good_payload =
      oep::to_json_text(oep::Payload{vd::VmDriverPayload{vm_1, 0, started()}});
  struct Case {
    std::string name;
    std::string node_sequence;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"a good row", "4", good_payload, ""},
      {"a negative sequence", "-1", good_payload,
       "decoding the result: node_sequence: negative position -1"},
      {"a payload of another source", "4", R"({"source":"other"})",
       "decoding the result: payload: unknown variant `other`, expected `vm_driver`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = literal(
        fmt::format("SELECT '00000000-0000-4000-8000-00000000000a'::uuid AS node_id, {}::bigint AS "
                    "node_sequence, '2023-11-14T22:13:20Z'::timestamptz AS at, 'x'::text AS kind, "
                    "'{}'::jsonb AS payload",
                    c.node_sequence, c.payload));
    auto columns = oe::EventColumns::find(rows);
    ASSERT_TRUE(columns.has_value());
    auto event = oe::decode_event(rows, 0, *columns);
    if (c.error.empty()) {
      ASSERT_TRUE(event.has_value()) << event.error().message();
      EXPECT_EQ(*event, ev(node_a, 4, UtcMicros{t0}, vm_1, 0, started()));
    } else {
      ASSERT_FALSE(event.has_value());
      EXPECT_EQ(event.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace trelvon::observability_store_postgres
