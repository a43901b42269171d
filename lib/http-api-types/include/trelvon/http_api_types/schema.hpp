// JSON-schema fragments of the API's wire types and the set of named schemas an OpenAPI
// document lists under "components/schemas".
//
//   Schemas schemas;
//   nlohmann::ordered_json ref = schemas.ref<Timestamp>();   //
//   {"$ref":"#/components/schemas/Timestamp"} schemas.all(); // {"Timestamp": {...}}
//
// A documented type `T` has `static std::string schema_name()` and
// `static nlohmann::ordered_json schema(Schemas&)`; its schema takes the references of the
// types it holds through the same `Schemas`, which adds each named schema once.
// Plain values; build on one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <string>

namespace trelvon::http_api_types {

class Schemas;

template <typename T>
concept Documented = requires(Schemas& schemas) {
  { T::schema_name() } -> std::convertible_to<std::string>;
  { T::schema(schemas) } -> std::convertible_to<nlohmann::ordered_json>;
};

class Schemas {
 public:
  // Adds `T`'s schema under its name (once) and returns a reference to it.
  template <Documented T>
  nlohmann::ordered_json ref() {
    const std::string name = T::schema_name();
    if (!schemas_.contains(name)) {
      schemas_[name] = nullptr;  // taken before recursion, so a cycle ends
      schemas_[name] = T::schema(*this);
    }
    return ref_to(name);
  }
  void add(const std::string& name, nlohmann::ordered_json schema) {
    if (!schemas_.contains(name)) schemas_[name] = std::move(schema);
  }
  void merge(const Schemas& other) {
    for (const auto& [name, schema] : other.schemas_.items()) add(name, schema);
  }
  [[nodiscard]] static nlohmann::ordered_json ref_to(const std::string& name) {
    return {{"$ref", "#/components/schemas/" + name}};
  }
  // Every named schema, in the order first added.
  [[nodiscard]] const nlohmann::ordered_json& all() const { return schemas_; }

 private:
  nlohmann::ordered_json schemas_ = nlohmann::ordered_json::object();
};

// A schema that admits `schema` or null.
[[nodiscard]] inline nlohmann::ordered_json nullable(nlohmann::ordered_json schema) {
  return {{"oneOf", nlohmann::ordered_json::array({std::move(schema), {{"type", "null"}}})}};
}

}  // namespace trelvon::http_api_types
