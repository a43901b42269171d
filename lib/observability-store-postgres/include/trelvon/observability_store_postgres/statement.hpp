// A statement built from text pieces and bound values: each bound value appends its
// placeholder, numbered from $1 in the order of binding, and its parameter.
//
//   Statement s;
//   s.push("SELECT 1 WHERE at >= ").bind_timestamptz(from).push(" LIMIT ").bind_int8(n);
//   conn.query(s.sql().c_str(), s.params());   // "... at >= $1 LIMIT $2"
//
// Every value that comes from outside is bound this way, never written into the text.
#pragma once

#include <trelvon/postgres_pool/params.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace trelvon::observability_store_postgres {

class Statement {
 public:
  Statement& push(std::string_view text) {
    sql_ += text;
    return *this;
  }
  Statement& bind_timestamptz(postgres_pool::UtcMicros v) {
    params_.add_timestamptz(v);
    return placeholder();
  }
  Statement& bind_uuid(const postgres_pool::Uuid& v) {
    params_.add_uuid(v);
    return placeholder();
  }
  Statement& bind_int8(std::int64_t v) {
    params_.add_int8(v);
    return placeholder();
  }

  [[nodiscard]] const std::string& sql() const { return sql_; }
  [[nodiscard]] const postgres_pool::Params& params() const { return params_; }

 private:
  Statement& placeholder() {
    sql_ += '$';
    sql_ += std::to_string(params_.size());
    return *this;
  }
  std::string sql_;
  postgres_pool::Params params_;
};

}  // namespace trelvon::observability_store_postgres
