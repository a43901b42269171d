/*
 * Reads pages of events in three orders: a time range newest first, one node by sequence, and one
 * VM oldest first. Each statement builder appends its conditions and bound values to a shared
 * SELECT, and resumes by comparing the cursor with the same keys it sorts by. event_page runs the
 * statement, decodes the rows and makes the next cursor from the last one.
 */
#include <trelvon/observability_store_postgres/observability_events/common.hpp>
#include <trelvon/observability_store_postgres/observability_events/query.hpp>

namespace trelvon::observability_store_postgres {

namespace pg = postgres_pool;

namespace observability_events {
namespace {

// Ends in an open WHERE, so each builder must push a condition next. The column list has to keep
// the names that EventColumns::find looks up.
constexpr std::string_view head =
    "\n"
    "            SELECT node_id, node_sequence, at, kind, payload\n"
    "            FROM observability_events\n"
    "            WHERE ";

// Supplies the right side of a row comparison and its closing parenthesis; the caller has pushed
// the opening one. The order at, node_id, node_sequence must match the left side.
void bind_position(Statement& s, const eqb::EventPosition& p) {
  s.bind_timestamptz(p.at)
      .push(", ")
      .bind_uuid(p.node_id.uuid())
      .push(", ")
      .bind_int8(p.node_sequence)
      .push(")");
}

}  // namespace

// The range takes in `from` and leaves out `to`. Rows compare key by key, so after a cursor (at
// 10, node N, sequence 7) the next page may start with (10, N, 6): events that share a time are
// neither skipped nor repeated. Descending order is what makes the comparison `<`.
Statement list_events_statement(timestamp::UtcMicros from, timestamp::UtcMicros to,
                                std::uint64_t limit, const std::optional<eqb::ListCursor>& after) {
  Statement s;
  s.push(head).push("at >= ").bind_timestamptz(from).push(" AND at < ").bind_timestamptz(to);
  if (after) {
    s.push(" AND (at, node_id, node_sequence) < (");
    bind_position(s, after->position);
  }
  s.push(" ORDER BY at DESC, node_id DESC, node_sequence DESC LIMIT ").bind_int8(to_bigint(limit));
  return s;
}

// Within one node the sequence is enough to order and resume: a cursor at 41 continues with 42 or
// the next higher number present.
Statement tail_statement(ids::NodeId node_id, std::uint64_t limit,
                         const std::optional<eqb::TailCursor>& after) {
  Statement s;
  s.push(head).push("node_id = ").bind_uuid(node_id.uuid());
  if (after) s.push(" AND node_sequence > ").bind_int8(after->node_sequence);
  s.push(" ORDER BY node_sequence LIMIT ").bind_int8(to_bigint(limit));
  return s;
}

// Ascending order turns the cursor comparison into `>`, the reverse of list_events_statement. The
// two must change together, or a page would go back over rows already returned.
Statement vm_timeline_statement(ids::InstanceId vm_id, std::uint64_t limit,
                                const std::optional<eqb::VmTimelineCursor>& after) {
  Statement s;
  s.push(head)
      .push("payload ? 'vm_id'")
      .push(" AND ")
      .push("((payload->>'vm_id')::uuid)")
      .push(" = ")
      .bind_uuid(vm_id.uuid());
  if (after) {
    s.push(" AND (at, node_id, node_sequence) > (");
    bind_position(s, after->position);
  }
  s.push(" ORDER BY at, node_id, node_sequence LIMIT ").bind_int8(to_bigint(limit));
  return s;
}

}  // namespace observability_events

namespace {

namespace oe = observability_events;

// Runs an event statement and makes the page: `next` from the last item by `cursor_of`.
template <typename Cursor, typename CursorOf>
tl::expected<oe::eqb::EventPage<Cursor>, pg::Error> event_page(const pg::Pool& pool,
                                                               const Statement& statement,
                                                               CursorOf cursor_of) {
  auto conn = pool.acquire();
  if (!conn) return tl::unexpected(conn.error());
  auto rows = conn->query(statement.sql().c_str(), statement.params());
  if (!rows) return tl::unexpected(rows.error());
  oe::eqb::EventPage<Cursor> page;
  // Returns before the last item is asked for, since back() on an empty vector is undefined.
  if (rows->size() == 0) return page;
  auto columns = oe::EventColumns::find(*rows);
  if (!columns) return tl::unexpected(columns.error());
  page.items.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // One row that cannot be decoded fails the whole page, so a caller does not get a page with
    // silent gaps.
    auto event = oe::decode_event(*rows, i, *columns);
    if (!event) return tl::unexpected(event.error());
    page.items.push_back(std::move(*event));
  }
  // Set for a page shorter than the limit too, so a cursor does not promise that more rows follow.
  page.next = cursor_of(page.items.back());
  return page;
}

// The sequence was decoded from a bigint that is not negative, so to_bigint gives back exactly the
// stored number and the cursor matches its row.
oe::eqb::EventPosition position_of(const StoredEvent& e) {
  return {e.at, e.node_id, oe::to_bigint(e.node_sequence)};
}

}  // namespace

tl::expected<oe::eqb::EventPage<oe::eqb::ListCursor>, pg::Error> Store::list_events(
    timestamp::UtcMicros from, timestamp::UtcMicros to, std::uint64_t limit,
    const std::optional<oe::eqb::ListCursor>& after) const {
  return event_page<oe::eqb::ListCursor>(
      pool_, oe::list_events_statement(from, to, limit, after),
      [](const StoredEvent& e) { return oe::eqb::ListCursor{position_of(e)}; });
}

tl::expected<oe::eqb::EventPage<oe::eqb::TailCursor>, pg::Error> Store::tail(
    ids::NodeId node_id, std::uint64_t limit,
    const std::optional<oe::eqb::TailCursor>& after) const {
  return event_page<oe::eqb::TailCursor>(
      pool_, oe::tail_statement(node_id, limit, after),
      [](const StoredEvent& e) { return oe::eqb::TailCursor{oe::to_bigint(e.node_sequence)}; });
}

tl::expected<oe::eqb::EventPage<oe::eqb::VmTimelineCursor>, pg::Error> Store::vm_timeline(
    ids::InstanceId vm_id, std::uint64_t limit,
    const std::optional<oe::eqb::VmTimelineCursor>& after) const {
  return event_page<oe::eqb::VmTimelineCursor>(
      pool_, oe::vm_timeline_statement(vm_id, limit, after),
      [](const StoredEvent& e) { return oe::eqb::VmTimelineCursor{position_of(e)}; });
}

}  // namespace trelvon::observability_store_postgres
