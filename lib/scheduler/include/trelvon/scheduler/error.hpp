// The error that ends the scheduler's loop.
//
// Messages:
//   Poll: "polling due schedules: {backend error}"
//   Register: "registering scheduled VM runtimes: {backend error}"
#pragma once

#include <trelvon/backend_postgres/error.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::scheduler {

class Error {
 public:
  struct Poll {
    backend_postgres::Error error;
  };
  struct Register {
    backend_postgres::Error error;
  };
  using Variant = std::variant<Poll, Register>;

  template <typename T>
  requires std::is_constructible_v<Variant, T> Error(T v)  // NOLINT: implicit
      : v_(std::move(v)) {}

  [[nodiscard]] const Variant& variant() const { return v_; }
  template <typename T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;

 private:
  Variant v_;
};

}  // namespace trelvon::scheduler
