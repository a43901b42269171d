// Page: one page of a paged read.
//
//   Page<Event, Cursor<EventPosition>> page{std::move(items), next};
//   nlohmann::ordered_json j = page;   // {"items":[...],"next":"..."} / {"items":[],"next":null}
//
// `next` is the cursor to pass as `after` for what follows; reads leave it empty exactly when
// `items` is empty. The schema is named after the item ("EventPage").
#pragma once

#include <trelvon/http_api_types/schema.hpp>

#include <optional>
#include <string>
#include <vector>

namespace trelvon::http_api_types::page {

template <Documented Item, Documented CursorT>
struct Page {
  std::vector<Item> items;
  std::optional<CursorT> next;

  static std::string schema_name() { return Item::schema_name() + "Page"; }
  static nlohmann::ordered_json schema(Schemas& schemas) {
    nlohmann::ordered_json items_schema = {{"type", "array"},
                                           {"items", schemas.template ref<Item>()},
                                           {"description",
                                            "The items of this page, in the read's order; empty "
                                            "when the read\nhad nothing (more) to give."}};
    nlohmann::ordered_json next_schema = nullable(schemas.template ref<CursorT>());
    next_schema["description"] =
        "Where to resume from for what follows this page, as an opaque\ncursor for the read's "
        "`after`; null when the page is empty.";
    return {{"type", "object"},
            {"description",
             "One page of a read: its items, in the read's order, and where to\nresume from for "
             "what follows them."},
            {"required", {"items", "next"}},
            {"properties", {{"items", std::move(items_schema)}, {"next", std::move(next_schema)}}}};
  }
};

template <typename Item, typename CursorT>
void to_json(nlohmann::ordered_json& j, const Page<Item, CursorT>& page) {
  j = nlohmann::ordered_json::object();
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& item : page.items) j["items"].push_back(item);
  j["next"] = page.next ? nlohmann::ordered_json(*page.next) : nlohmann::ordered_json(nullptr);
}

}  // namespace trelvon::http_api_types::page
