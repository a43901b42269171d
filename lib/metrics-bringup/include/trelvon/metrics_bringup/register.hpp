// Installs the node's process-wide metrics recorder: the sampler's recorder, then Prometheus.
//
//   auto installed = metrics_bringup::register_recorder();
//   if (!installed) return fail(installed.error());   // "a process-global metrics recorder ..."
//   startup(installed->sampler, installed->prometheus);
//
// Called once, by node main, before any component looks a metric up (handles looked up
// earlier stay empty). The slot is claimed atomically: of two concurrent calls one succeeds,
// and a later call leaves the first recorder in place. After the install the node's metric
// families get their help texts.
#pragma once

#include <trelvon/essential_metrics_sampler/cells.hpp>
#include <trelvon/prometheus_exporter_bringup/recorder.hpp>

#include <tl/expected.hpp>

#include <string>
#include <variant>
#include <vector>

namespace trelvon::metrics_bringup {

class RegisterError {
 public:
  enum class Kind {
    already_installed,  // "a process-global metrics recorder is already installed"
    build,              // "building the prometheus exporter: {}"
  };
  static RegisterError already_installed() { return RegisterError(std::monostate{}); }
  static RegisterError build(prometheus_exporter_bringup::BuildError e) {
    return RegisterError(std::move(e));
  }
  Kind kind() const { return static_cast<Kind>(source_.index()); }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  using Source = std::variant<std::monostate, prometheus_exporter_bringup::BuildError>;
  explicit RegisterError(Source s) : source_(std::move(s)) {}
  Source source_;
};

struct Registered {
  essential_metrics_sampler::Cells sampler;
  prometheus_exporter_bringup::PrometheusHandle prometheus;
};

// `register` in the design's words; the name is a keyword in C++.
[[nodiscard]] tl::expected<Registered, RegisterError> register_recorder(
    prometheus_exporter_bringup::Settings settings = {});

// The help text of every metric family the node records.
void describe_node_metrics();

}  // namespace trelvon::metrics_bringup
