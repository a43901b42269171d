/*
 * Answers three paged reads: events of a time range across nodes, one node's stream, and one VM's
 * timeline. Each handler parses its parameters into typed values and refuses bad ones before it
 * touches the store. It then passes a read to admitted, which runs it through the store and turns
 * the page, or the failure, into a response. The `next` of a page comes back from the client as
 * `after`, and position unpacks it for the following read. The routes share one Store through the
 * shared_ptr that their lambdas capture.
 */
#include <trelvon/api_observability_events_http/common.hpp>
#include <trelvon/api_observability_events_http/router.hpp>
#include <trelvon/http_api_types/cursor.hpp>
#include <trelvon/http_api_types/limit.hpp>
#include <trelvon/http_api_types/page.hpp>
#include <trelvon/http_api_types/query.hpp>
#include <trelvon/log/log.hpp>

#include <fmt/format.h>

#include <optional>
#include <type_traits>

namespace trelvon::api_observability_events_http {

namespace hr = http_router;
namespace ha = http_api;
namespace types = http_api_types;
namespace eqb = observability_events_query_backend;
using json = nlohmann::ordered_json;
using types::cursor::Cursor;
using types::limit::Limit;
using types::timestamp::Timestamp;
using types::uuid_id::UuidId;

namespace {

using EventLimit = Limit<1000>;

// Ties a page to the cursor type of its own read, so that `next` has the form which the same route
// parses as `after`.
template <typename P>
using EventPage = types::page::Page<common::Event, Cursor<P>>;

constexpr const char* bad_parameter = "A parameter could not be read; the reason, as text.";
constexpr const char* store_failed = "The events could not be read from the store.";
constexpr const char* after_description_list =
    "The `next` of the previous page, to resume past it; absent for\nthe first page.";

template <typename P>
json page_json(const eqb::EventPage<P>& page) {
  EventPage<P> wire;
  wire.items.reserve(page.items.size());
  for (const auto& e : page.items) wire.items.push_back(common::from_stored(e));
  // Left unset when the store gives no position to resume from, as for an empty page; the client
  // then sees null.
  if (page.next) wire.next = Cursor<P>{*page.next};
  // The function returns json, so the typed page is converted to JSON by this return.
  return wire;
}

// Each read has its own C++ page type, yet the document describes all of them under the one schema
// name EventPage.
template <typename P>
ha::DocumentedResponse page_response(types::Schemas& schemas) {
  return ha::json_response(
      200,
      "One page of a read: its items, in the read's order, and where to\nresume from for what "
      "follows them.",
      schemas.ref<EventPage<P>>());
}

ha::Parameter parameter(std::string name, std::string in, bool required, std::string description,
                        json schema) {
  return ha::Parameter{std::move(name), std::move(in), required, std::move(description),
                       std::move(schema)};
}

// Called for a read that ran and also, from admitted, for one that never got its turn, so both
// failures are logged and answered alike.
template <typename T>
hr::Response answer(const tl::expected<T, postgres_pool::Error>& page, const char* target,
                    const char* message) {
  if (!page) {
    const log::Logger logger{target};
    logger.error(message, {{"error", page.error().debug()}});
    return hr::Response::empty(500);
  }
  return hr::Response::json(200, page_json(*page));
}

// Reads and builds the answer through the store, which runs a deep page on its share of the
// read pool (its turn may not come in time: a failure like a connection wait's). A request
// whose connection was closed before its turn is not read; its answer reaches nobody.
template <typename Read>
hr::Response admitted(const Store& store, const hr::Request& request, std::uint64_t limit,
                      const char* target, const char* message, Read read) {
  // The limit goes along because the store judges by it whether a page is deep: 1000 waits for a
  // turn, 100 does not. The JSON is built inside the lambda, so that work counts towards the turn
  // as well.
  auto answered = store.run_read(
      limit, [&] { return answer(read(), target, message); }, request.abandoned);
  // There are two levels of failure. A read that ran and failed is already a 500 response inside
  // `answered`; no value here means the read was not run to an answer at all.
  if (!answered) {
    // Tested before the error is passed on, so a client that hung up is not logged as a failed
    // read. A request need not carry a token, hence the first half of the test.
    if (request.abandoned && request.abandoned->is_cancelled()) return hr::Response::empty(503);
    using Page = decltype(read());
    // Puts the error into the type read() would have returned, so that answer can log it and reply
    // 500. decltype names that type without calling read.
    return answer(Page(tl::unexpected(answered.error())), target, message);
  }
  return std::move(*answered);
}

// Unwraps the wire cursor into the bare position the store takes; nullopt asks for the first page.
template <typename P>
std::optional<P> position(const std::optional<Cursor<P>>& after) {
  if (!after) return std::nullopt;
  return after->position;
}

// A cursor position no stored event has: before the epoch, or at a negative sequence.
std::optional<types::query::QueryRejection> refuse_position(std::int64_t at_micros,
                                                            std::int64_t node_sequence) {
  // Time is judged before sequence, so a cursor wrong in both is refused for its time. 0 is the
  // epoch itself and passes; -1 is refused.
  if (at_micros < 0) return types::query::refused("after", "position before 1970-01-01T00:00:00Z");
  if (node_sequence < 0) {
    return types::query::refused("after", fmt::format("negative position {}", node_sequence));
  }
  return std::nullopt;
}

// Chosen at compile time by cursor type: a tail cursor has just a sequence, while the list and
// timeline cursors hold a time as well. No cursor means there is nothing to refuse.
template <typename P>
std::optional<types::query::QueryRejection> refuse_after(const std::optional<Cursor<P>>& after) {
  if (!after) return std::nullopt;
  if constexpr (std::is_same_v<P, eqb::TailCursor>) {
    // A tail cursor has no time, so 0, the least accepted value, stands in and the sequence alone
    // decides.
    return refuse_position(0, after->position.node_sequence);
  } else {
    // The first `position` is the value inside the Cursor wrapper, the second is a member of that
    // value.
    return refuse_position(after->position.position.at.micros,
                           after->position.position.node_sequence);
  }
}

}  // namespace

namespace list_events {

ha::Operation docs(types::Schemas& schemas) {
  std::vector<ha::Parameter> params{
      parameter("from", "query", true, "Inclusive start of the time range.",
                schemas.ref<Timestamp>()),
      parameter("to", "query", true, "Exclusive end of the time range.", schemas.ref<Timestamp>()),
      parameter("limit", "query", true, "At most this many events.", schemas.ref<EventLimit>()),
      parameter("after", "query", false, after_description_list,
                schemas.ref<Cursor<eqb::ListCursor>>()),
  };
  // Has to come before params is moved into the Operation below, since the schema is made from the
  // same list.
  schemas.add("ListEventsQuery", ha::parameters_schema("Query parameters of a list read.", params));
  return ha::Operation{
      "Events across every node in a time range, newest first, one page at a time.",
      "Ordered by time, then by node, then by position in the node's stream, so paging never "
      "skips or repeats an event. Keep `from` and `to` fixed while paging: a cursor only means "
      "something with the range it was read with. Pages are not a live follow: an event that "
      "arrives late, dated inside a page already read, is not returned by later pages; to follow "
      "a node's stream, tail it.",
      std::move(params),
      {page_response<eqb::ListCursor>(schemas), ha::text_response(400, bad_parameter),
       ha::empty_response(500, store_failed)}};
}

hr::Response handler(const Store& store, const hr::Request& request) {
  Timestamp from, to;
  EventLimit limit;
  std::optional<Cursor<eqb::ListCursor>> after;
  // Fills the four locals in place; they may be used once `read` has tested true. `after` stays
  // empty when the query leaves it out.
  auto read = types::query::parse(
      request.query,
      {types::query::required("from", from), types::query::required("to", to),
       types::query::required("limit", limit), types::query::optional("after", after)});
  if (!read) return read.error().response();
  // Equal bounds pass and give an empty page, because `to` is exclusive. A `from` later than `to`
  // is refused.
  if (auto order = types::query::not_after("from", from.at, "to", to.at); !order) {
    return order.error().response();
  }
  // A cursor can be well formed and still name an impossible position: a time of 0 with sequence
  // -1 parses, then is refused here.
  if (auto refused = refuse_after(after)) return refused->response();
  // The lambda borrows the locals by reference, which holds because admitted returns a finished
  // response before they go out of scope.
  return admitted(store, request, limit.value, "trelvon_api_observability_events_http::list_events",
                  "failed to list events",
                  [&] { return store.list_events(from.at, to.at, limit.value, position(after)); });
}

ha::ApiRouter router(std::shared_ptr<const Store> store) {
  ha::ApiRouter r;
  // docs registers its schemas in the registry it is given, so it must get that of the router
  // which carries the route.
  auto operation = docs(r.schemas());
  // Capturing the shared_ptr by value keeps the store alive as long as the route. "/" becomes
  // exactly "/observability-events" once nested; the form with a trailing slash is not found.
  r.get("/", std::move(operation),
        [store](const hr::Request& request) { return handler(*store, request); });
  return r;
}

}  // namespace list_events

namespace tail {

ha::Operation docs(types::Schemas& schemas) {
  // Path and query parameters start as separate lists because each gets a schema of its own.
  std::vector<ha::Parameter> path{
      parameter("node_id", "path", true, "The node's id.", schemas.ref<UuidId<ids::NodeTag>>())};
  std::vector<ha::Parameter> query{
      parameter("limit", "query", true, "At most this many events.", schemas.ref<EventLimit>()),
      parameter("after", "query", false,
                "The `next` of the previous page, to resume past it; absent to\nstart from the "
                "oldest event the store holds.",
                schemas.ref<Cursor<eqb::TailCursor>>()),
  };
  schemas.add("TailPath", ha::parameters_schema("Path parameters of a tail read.", path));
  schemas.add("TailQuery", ha::parameters_schema("Query parameters of a tail read.", query));
  // Joined only after both schemas are made, since from here on `path` holds the query parameters
  // too.
  path.insert(path.end(), query.begin(), query.end());
  return ha::Operation{
      "One node's stream in its own order, one page at a time.",
      "Ascending by position in the node's stream. A jump in position is a dropped or a late "
      "event. When nothing more has landed, the page is empty; ask again later with the last "
      "cursor.",
      std::move(path),
      {page_response<eqb::TailCursor>(schemas), ha::text_response(400, bad_parameter),
       ha::empty_response(500, store_failed)}};
}

hr::Response handler(const Store& store, const hr::Request& request) {
  // The path is read before the query, so a request wrong in both is answered for its node id.
  auto node_id = types::query::path_param<UuidId<ids::NodeTag>>(request, "node_id");
  if (!node_id) return node_id.error().response();
  EventLimit limit;
  std::optional<Cursor<eqb::TailCursor>> after;
  auto read = types::query::parse(request.query, {types::query::required("limit", limit),
                                                  types::query::optional("after", after)});
  if (!read) return read.error().response();
  if (auto refused = refuse_after(after)) return refused->response();
  // A node without events is not an error: the read gives an empty page with status 200.
  return admitted(store, request, limit.value, "trelvon_api_observability_events_http::tail",
                  "failed to tail a node's events",
                  [&] { return store.tail(node_id->id, limit.value, position(after)); });
}

ha::ApiRouter router(std::shared_ptr<const Store> store) {
  ha::ApiRouter r;
  auto operation = docs(r.schemas());
  // The name in braces must match the one handler asks path_param for. The path is relative to the
  // prefix that the group router adds.
  r.get("/nodes/{node_id}/tail", std::move(operation),
        [store](const hr::Request& request) { return handler(*store, request); });
  return r;
}

}  // namespace tail

namespace vm_timeline {

ha::Operation docs(types::Schemas& schemas) {
  std::vector<ha::Parameter> path{
      parameter("vm_id", "path", true, "The VM's id.", schemas.ref<UuidId<ids::InstanceTag>>())};
  std::vector<ha::Parameter> query{
      parameter("limit", "query", true, "At most this many events.", schemas.ref<EventLimit>()),
      parameter("after", "query", false,
                "The `next` of the previous page, to resume past it; absent to\nstart from the "
                "VM's oldest event the store holds.",
                schemas.ref<Cursor<eqb::VmTimelineCursor>>()),
  };
  schemas.add("VmTimelinePath", ha::parameters_schema("Path parameters of a timeline read.", path));
  schemas.add("VmTimelineQuery",
              ha::parameters_schema("Query parameters of a timeline read.", query));
  // As in tail, the lists are joined once TailPath's counterpart has been made from the path part
  // alone.
  path.insert(path.end(), query.begin(), query.end());
  return ha::Operation{
      "One VM's events across the nodes it ran on, oldest first, one page at a time.",
      "Ordered by time, then by node, then by position in the node's stream: the VM's runs may "
      "sit on different nodes, and their streams are merged by time. Paging never skips or "
      "repeats an event. Pages are not a live follow: an event that arrives late, dated inside "
      "a page already read, is not returned by later pages.",
      std::move(path),
      {page_response<eqb::VmTimelineCursor>(schemas), ha::text_response(400, bad_parameter),
       ha::empty_response(500, store_failed)}};
}

hr::Response handler(const Store& store, const hr::Request& request) {
  auto vm_id = types::query::path_param<UuidId<ids::InstanceTag>>(request, "vm_id");
  if (!vm_id) return vm_id.error().response();
  EventLimit limit;
  std::optional<Cursor<eqb::VmTimelineCursor>> after;
  auto read = types::query::parse(request.query, {types::query::required("limit", limit),
                                                  types::query::optional("after", after)});
  if (!read) return read.error().response();
  if (auto refused = refuse_after(after)) return refused->response();
  // This cursor carries time, node and sequence, because the VM's events come from several streams
  // and a sequence such as 3 can occur in each of them.
  return admitted(store, request, limit.value, "trelvon_api_observability_events_http::vm_timeline",
                  "failed to read a VM's timeline",
                  [&] { return store.vm_timeline(vm_id->id, limit.value, position(after)); });
}

ha::ApiRouter router(std::shared_ptr<const Store> store) {
  ha::ApiRouter r;
  auto operation = docs(r.schemas());
  r.get("/vms/{vm_id}/timeline", std::move(operation),
        [store](const hr::Request& request) { return handler(*store, request); });
  return r;
}

}  // namespace vm_timeline

ha::ApiRouter router(const Store& store) {
  // Copies the Store, so the routes do not depend on the caller's object staying alive. The copy
  // still works on the same read pool and deep-read share as the original.
  auto shared = std::make_shared<const Store>(store);
  ha::ApiRouter group;
  group.merge(list_events::router(shared))
      .merge(tail::router(shared))
      .merge(vm_timeline::router(shared));
  ha::ApiRouter r;
  r.nest("/observability-events", std::move(group));
  return r;
}

}  // namespace trelvon::api_observability_events_http
