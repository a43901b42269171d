// Private: the metrics frame of one statement (count, batch size, timing under its label).
#pragma once

#include <trelvon/metrics/metrics.hpp>

#include <cstddef>
#include <optional>

namespace trelvon::workflow_service_vm_runtimes::detail {

inline metrics::Histogram statement_metrics(const char* fn_name, const char* label,
                                            std::optional<std::size_t> batch) {
  if (metrics::recorder() == nullptr) return {};
  metrics::counter("trelvon_postgres_queries_total", {{"label", label}}).increment(1);
  if (batch) {
    metrics::histogram("trelvon_postgres_queries_batch_size", {{"label", label}})
        .record(static_cast<double>(*batch));
  }
  return metrics::histogram("trelvon_postgres_query_seconds",
                            {{"fn_name", fn_name}, {"label", label}});
}

}  // namespace trelvon::workflow_service_vm_runtimes::detail
