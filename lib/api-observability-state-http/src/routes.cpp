/*
 * Serves two GET routes over the read store: a paged list of VMs by last activity and a lookup of
 * a single VM. In each route's namespace `docs` registers the schemas and describes the operation,
 * `handler` parses the request, reads the store and maps the result to a response, and `router`
 * binds the two to a path. The outer `router` copies the store once into a shared pointer that
 * both routes hold, then mounts the pair under one prefix.
 */
#include <trelvon/api_observability_state_http/common.hpp>
#include <trelvon/api_observability_state_http/router.hpp>
#include <trelvon/http_api_types/cursor.hpp>
#include <trelvon/http_api_types/limit.hpp>
#include <trelvon/http_api_types/page.hpp>
#include <trelvon/http_api_types/query.hpp>
#include <trelvon/http_api_types/timestamp.hpp>
#include <trelvon/http_api_types/uuid_id.hpp>
#include <trelvon/log/log.hpp>

namespace trelvon::api_observability_state_http {

namespace hr = http_router;
namespace ha = http_api;
namespace types = http_api_types;
namespace sqb = observability_state_query_backend;
using json = nlohmann::ordered_json;
using types::cursor::Cursor;
using types::timestamp::Timestamp;
using types::uuid_id::UuidId;

namespace {

using InstanceLimit = types::limit::Limit<100>;
using InstancePage = types::page::Page<common::Instance, Cursor<sqb::InstanceCursor>>;

constexpr const char* bad_parameter = "A parameter could not be read; the reason, as text.";

ha::Parameter parameter(std::string name, std::string in, bool required, std::string description,
                        json schema) {
  return ha::Parameter{std::move(name), std::move(in), required, std::move(description),
                       std::move(schema)};
}

// The error's detail goes to the log alone; the client gets a 500 with no body.
hr::Response failed(const char* target, const char* message, const postgres_pool::Error& e) {
  const log::Logger logger{target};
  logger.error(message, {{"error", e.debug()}});
  return hr::Response::empty(500);
}

}  // namespace

namespace list_instances {

ha::Operation docs(types::Schemas& schemas) {
  std::vector<ha::Parameter> params{
      parameter("from", "query", true,
                "Inclusive start of the time range a VM's last activity must fall\nin to be "
                "listed.",
                schemas.ref<Timestamp>()),
      parameter("to", "query", true, "Exclusive end of that time range.", schemas.ref<Timestamp>()),
      parameter("limit", "query", true, "At most this many instances.",
                schemas.ref<InstanceLimit>()),
      parameter("after", "query", false,
                "The `next` of the previous page, to resume past it; absent for\nthe first page.",
                schemas.ref<Cursor<sqb::InstanceCursor>>()),
  };
  // Has to read `params` before they are moved into the operation below.
  schemas.add("ListInstancesQuery",
              ha::parameters_schema("Query parameters of a list read.", params));
  return ha::Operation{
      "Every VM last active in a time range, most recently active first, one page at a time.",
      "A VM is listed when its last event falls in the range, and that event places it; what is "
      "served is the state as of the last flush of the events, no fresher. Keep `from` and `to` "
      "fixed while paging: a cursor only means something with the range it was read with. A VM "
      "active between two page reads moves ahead of the cursor, so this walk does not see it "
      "again; a fresh walk does.",
      std::move(params),
      {ha::json_response(200,
                         "One page of a read: its items, in the read's order, and where to\n"
                         "resume from for what follows them.",
                         schemas.ref<InstancePage>()),
       ha::text_response(400, bad_parameter),
       ha::empty_response(500, "The instances could not be read from the store.")}};
}

// Pages by cursor: the `next` of one response comes back as `after` in the following request. With
// limit 2 and VMs last active at seconds 1, 2 and 3, the first page holds those at 3 and 2, and
// the second the one at 1.
hr::Response handler(const Store& store, const hr::Request& request) {
  // `parse` fills these in through references, so their values count only once `read` has been
  // checked.
  Timestamp from, to;
  InstanceLimit limit;
  std::optional<Cursor<sqb::InstanceCursor>> after;
  auto read = types::query::parse(
      request.query,
      {types::query::required("from", from), types::query::required("to", to),
       types::query::required("limit", limit), types::query::optional("after", after)});
  if (!read) return read.error().response();
  // Equal bounds pass this check. The range is then empty and the answer is 200 with no items, not
  // 400.
  if (auto order = types::query::not_after("from", from.at, "to", to.at); !order) {
    return order.error().response();
  }
  std::optional<sqb::InstanceCursor> position;
  if (after) {
    // No instance was last active before the epoch.
    if (after->position.last_at.micros < 0) {
      return types::query::refused("after", "position before 1970-01-01T00:00:00Z").response();
    }
    position = after->position;
  }
  auto page = store.list_instances(from.at, to.at, limit.value, position);
  if (!page) {
    return failed("trelvon_api_observability_state_http::list_instances",
                  "failed to list instances", page.error());
  }
  InstancePage wire;
  wire.items.reserve(page->items.size());
  // Moves the records out of `page->items`; `page->next` is a separate member and is still intact
  // for the line below.
  for (auto& r : page->items) wire.items.push_back(common::Instance{std::move(r)});
  if (page->next) wire.next = Cursor<sqb::InstanceCursor>{*page->next};
  return hr::Response::json(200, wire);
}

// The closure holds its own shared pointer, which keeps the store alive for as long as the route
// exists.
ha::ApiRouter router(std::shared_ptr<const Store> store) {
  ha::ApiRouter r;
  // The schemas go into the same router that receives the route, so the operation's references and
  // the schemas they name travel together when routers are merged.
  auto operation = docs(r.schemas());
  r.get("/instances", std::move(operation),
        [store](const hr::Request& request) { return handler(*store, request); });
  return r;
}

}  // namespace list_instances

namespace get_instance {

ha::Operation docs(types::Schemas& schemas) {
  std::vector<ha::Parameter> params{
      parameter("vm_id", "path", true, "The VM's id.", schemas.ref<UuidId<ids::InstanceTag>>())};
  // As in the list route, this must come before `params` is moved.
  schemas.add("GetInstancePath", ha::parameters_schema("Path parameters of a get read.", params));
  return ha::Operation{
      "What the events show about one VM.",
      "The VM's state as of the last flush of the events, no fresher.",
      std::move(params),
      {ha::json_response(200, "What the events show about one VM, as served on the wire.",
                         schemas.ref<common::Instance>()),
       ha::text_response(400, bad_parameter),
       ha::empty_response(404, "The instance state knows no VM with this id."),
       ha::empty_response(500, "The instance could not be read from the store.")}};
}

// The store's answer has two layers: an outer failure means the read went wrong and gives 500,
// while a successful read holding an empty optional means there is no such row and gives 404. The
// outer layer has to be checked first, because the inner one can only be reached through it.
hr::Response handler(const Store& store, const hr::Request& request) {
  // Refuses malformed ids, and the nil UUID too, before the store is asked.
  auto vm_id = types::query::path_param<UuidId<ids::InstanceTag>>(request, "vm_id");
  if (!vm_id) return vm_id.error().response();
  auto record = store.get_instance(vm_id->id);
  if (!record) {
    return failed("trelvon_api_observability_state_http::get_instance",
                  "failed to read a VM's instance state", record.error());
  }
  if (!*record) return hr::Response::empty(404);
  return hr::Response::json(200, common::Instance{std::move(**record)});
}

ha::ApiRouter router(std::shared_ptr<const Store> store) {
  ha::ApiRouter r;
  auto operation = docs(r.schemas());
  // The name in braces must be the one `handler` passes to `path_param` and the one `docs`
  // declares.
  r.get("/instances/{vm_id}", std::move(operation),
        [store](const hr::Request& request) { return handler(*store, request); });
  return r;
}

}  // namespace get_instance

// Both routes share this one copy, so they keep no reference to the caller's `store` object.
ha::ApiRouter router(const Store& store) {
  auto shared = std::make_shared<const Store>(store);
  ha::ApiRouter group;
  group.merge(list_instances::router(shared)).merge(get_instance::router(shared));
  ha::ApiRouter r;
  r.nest("/observability-state", std::move(group));
  return r;
}

}  // namespace trelvon::api_observability_state_http
