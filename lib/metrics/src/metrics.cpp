#include <trelvon/metrics/metrics.hpp>

#include <atomic>
#include <mutex>

namespace trelvon::metrics {
namespace {

// The recorder is never uninstalled: the shared_ptr below keeps it alive for the process,
// and the raw pointer is what the hot path loads.
std::atomic<Recorder*> installed{nullptr};
std::mutex install_mutex;
std::shared_ptr<Recorder>& owner() {
  static auto* holder = new std::shared_ptr<Recorder>();  // never destroyed: handles outlive main
  return *holder;
}

Key make_key(std::string_view name, std::initializer_list<Label> labels) {
  return Key{std::string(name), std::vector<Label>(labels)};
}

}  // namespace

bool install_recorder(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(install_mutex);
  if (installed.load(std::memory_order_acquire) != nullptr || !recorder) return false;
  owner() = std::move(recorder);
  installed.store(owner().get(), std::memory_order_release);
  return true;
}

Recorder* recorder() {
  return installed.load(std::memory_order_acquire);
}

Counter counter(std::string_view name, std::initializer_list<Label> labels) {
  Recorder* r = recorder();
  if (r == nullptr) return Counter{};
  return Counter{r->register_counter(make_key(name, labels))};
}

Gauge gauge(std::string_view name, std::initializer_list<Label> labels) {
  Recorder* r = recorder();
  if (r == nullptr) return Gauge{};
  return Gauge{r->register_gauge(make_key(name, labels))};
}

Histogram histogram(std::string_view name, std::initializer_list<Label> labels) {
  Recorder* r = recorder();
  if (r == nullptr) return Histogram{};
  return Histogram{r->register_histogram(make_key(name, labels))};
}

void describe(std::string_view name, std::string_view help) {
  if (Recorder* r = recorder()) r->describe(name, help);
}

}  // namespace trelvon::metrics
