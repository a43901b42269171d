/*
 * Maps metric keys to cells and writes all of them in the Prometheus text format. Registration
 * goes through `find_or_add`, which validates the key, sorts its labels and returns the existing
 * cell or a new one; a refused key gets no cell and is logged. Changes to the maps need `mutex_`
 * exclusively, while rendering and upkeep share it, and values recorded into existing cells do not
 * touch it at all. Families and series are not removed once added.
 */
#include "registry.hpp"

#include <trelvon/log/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace trelvon::prometheus_exporter_bringup::detail {
namespace {

const log::Logger logger{"trelvon_prometheus_exporter_bringup"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const char* type_name(Kind kind) {
  switch (kind) {
    case Kind::counter:
      return "counter";
    case Kind::gauge:
      return "gauge";
    case Kind::histogram:
      return "histogram";
    case Kind::summary:
      return "summary";
  }
  return "untyped";
}

// The names a family's lines use besides its own.
std::vector<std::string> derived_names(std::string_view name, Kind kind) {
  // A histogram `x_seconds` also writes `x_seconds_bucket`, `x_seconds_sum` and `x_seconds_count`;
  // a counter with one of those names would mix its lines with the histogram's.
  std::vector<std::string> out;
  if (kind == Kind::histogram) out.push_back(std::string(name) + "_bucket");
  if (kind == Kind::histogram || kind == Kind::summary) {
    out.push_back(std::string(name) + "_sum");
    out.push_back(std::string(name) + "_count");
  }
  return out;
}

// The label set's text up to its closing brace ("{a=\"x\",b=\"y\""), empty without labels;
// made once per series and shared by its lines.
std::string label_text(const Labels& labels) {
  std::string out;
  for (const auto& l : labels) {
    out += out.empty() ? '{' : ',';
    out += l.key;
    out += "=\"";
    out += escape_label_value(l.value);
    out += '"';
  }
  return out;
}

// One sample line: name, suffix, the labels (plus one more label when `extra_key` is given).
void append_line(std::string& out, std::string_view name, std::string_view suffix,
                 std::string_view labels, std::string_view value, std::string_view extra_key = {},
                 std::string_view extra_value = {}) {
  out += name;
  out += suffix;
  out += labels;
  // The label text arrives without its closing brace so that one more label can follow: `{a="x"`
  // with `le` of 0.5 becomes `{a="x",le="0.5"}`. Without any labels the braces are left out
  // altogether.
  if (!extra_key.empty()) {
    out += labels.empty() ? '{' : ',';
    out += extra_key;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  if (!labels.empty() || !extra_key.empty()) out += '}';
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string format_value(double v) {
  // The format spells these NaN, +Inf and -Inf, whereas fmt would write them in lower case.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Help text is not quoted in the format, so unlike in label values a double quote stays as it is.
std::string escape_help(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    // A digit is accepted anywhere but in first place: `a1` passes, `1a` does not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool valid_label_name(std::string_view name) {
  // Prometheus reserves label names starting with two underscores for its own use.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

Registry::Registry(const Settings& settings)
    : seconds_bounds_(std::make_shared<const std::vector<double>>(settings.seconds_buckets)),
      summary_shape_(SummaryShape::make(
          std::chrono::duration_cast<task_kit::Duration>(settings.summary_window),
          settings.summary_slots, settings.quantiles, *settings.clock)) {
  // Formatted once here, in the order of the settings, because `render` picks these texts by index
  // next to the cells' values.
  for (double b : settings.seconds_buckets) bound_texts_.push_back(format_value(b));
  for (double q : settings.quantiles) quantile_texts_.push_back(format_value(q));
}

void Registry::refuse(const metrics::Key& key, std::string_view why) {
  {
    std::unique_lock lock(mutex_);
    // A name is logged once, whatever the reason, so a metric refused on every registration does
    // not flood the log.
    if (!refused_.insert(key.name).second) return;
  }
  logger.warn("metric refused", {{"name", key.name}, {"reason", why}});
}

Registry::Cell Registry::make_cell(Kind kind) const {
  switch (kind) {
    case Kind::counter:
      return std::make_shared<CounterCell>();
    case Kind::gauge:
      return std::make_shared<GaugeCell>();
    case Kind::histogram:
      return std::make_shared<HistogramCell>(seconds_bounds_);
    case Kind::summary:
      break;
  }
  return std::make_shared<SummaryCell>(summary_shape_);
}

std::optional<Registry::Cell> Registry::find_or_add(const metrics::Key& key, Kind kind) {
  if (!valid_metric_name(key.name)) {
    refuse(key, "invalid metric name");
    return std::nullopt;
  }
  Labels labels = key.labels;
  // Sorting makes the label order of the caller irrelevant: `a,b` and `b,a` lead to the same
  // series. It also puts equal names side by side for the duplicate check below.
  std::sort(labels.begin(), labels.end(),
            [](const metrics::Label& a, const metrics::Label& b) { return a.key < b.key; });
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& k = labels[i].key;
    if (!valid_label_name(k)) {
      refuse(key, "invalid label name");
      return std::nullopt;
    }
    if (i > 0 && labels[i - 1].key == k) {
      refuse(key, "label given twice");
      return std::nullopt;
    }
    // Rendering adds these labels itself, so one from the caller would appear twice on a line.
    // Other kinds may use them.
    if ((kind == Kind::histogram && k == "le") || (kind == Kind::summary && k == "quantile")) {
      refuse(key, "reserved label name");
      return std::nullopt;
    }
  }
  {
    // The usual case, a series that exists already, needs just the shared lock.
    std::shared_lock lock(mutex_);
    auto f = families_.find(key.name);
    if (f != families_.end() && f->second.kind == kind) {
      auto s = f->second.series.find(labels);
      if (s != f->second.series.end()) return s->second;
    }
  }
  // Another thread may have added the family or the series between the two locks, so both are
  // looked up again.
  std::unique_lock lock(mutex_);
  auto f = families_.find(key.name);
  if (f == families_.end()) {
    std::vector<std::string> names = derived_names(key.name, kind);
    // The family's own name is checked too, since an earlier histogram or summary may already
    // write lines under it.
    names.push_back(key.name);
    const bool clash = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& n) { return taken_.contains(n); });
    if (clash) {
      // `refuse` locks the same mutex, which is not recursive; calling it with the lock held would
      // deadlock.
      lock.unlock();
      refuse(key, "name clashes with another family's lines");
      return std::nullopt;
    }
    for (auto& n : names) taken_.insert(std::move(n));
    f = families_.emplace(key.name, Family{kind, {}}).first;
  } else if (f->second.kind != kind) {
    lock.unlock();
    // Reading the kind after the unlock works because it is set once at creation and families are
    // not erased.
    refuse(key, fmt::format("already registered as a {}", type_name(f->second.kind)));
    return std::nullopt;
  }
  auto s = f->second.series.find(labels);
  // The labels are moved and a cell is made just when the series is new.
  if (s == f->second.series.end()) {
    s = f->second.series.emplace(std::move(labels), make_cell(kind)).first;
  }
  return s->second;
}

std::shared_ptr<CounterCell> Registry::counter(const metrics::Key& key) {
  auto cell = find_or_add(key, Kind::counter);
  if (!cell) return nullptr;
  // `find_or_add` returns a cell of the requested kind or none, so the variant holds this
  // alternative.
  return std::get<std::shared_ptr<CounterCell>>(*cell);
}

std::shared_ptr<GaugeCell> Registry::gauge(const metrics::Key& key) {
  auto cell = find_or_add(key, Kind::gauge);
  if (!cell) return nullptr;
  return std::get<std::shared_ptr<GaugeCell>>(*cell);
}

std::shared_ptr<metrics::HistogramFn> Registry::histogram(const metrics::Key& key) {
  // The suffix alone decides: `request_seconds` becomes a histogram with the configured buckets,
  // `request_bytes` a summary. The same name therefore gives the same kind on every call.
  const bool seconds = ends_with(key.name, "_seconds");
  auto cell = find_or_add(key, seconds ? Kind::histogram : Kind::summary);
  if (!cell) return nullptr;
  if (seconds) return std::get<std::shared_ptr<HistogramCell>>(*cell);
  return std::get<std::shared_ptr<SummaryCell>>(*cell);
}

void Registry::describe(std::string_view name, std::string_view help) {
  std::unique_lock lock(mutex_);
  // The family need not exist yet; the text waits here until `render` looks it up by name, and a
  // later description replaces an earlier one.
  help_.insert_or_assign(std::string(name), std::string(help));
}

void Registry::upkeep() {
  // Shared is enough, as the maps stay unchanged and each summary guards its rotation with its own
  // mutex.
  std::shared_lock lock(mutex_);
  for (auto& [name, family] : families_) {
    if (family.kind != Kind::summary) continue;
    for (auto& [labels, cell] : family.series)
      std::get<std::shared_ptr<SummaryCell>>(cell)->rotate();
  }
}

std::string Registry::render() {
  std::string out;
  // The size of the previous output plus some slack spares most reallocations while the string
  // grows.
  out.reserve(last_render_size_.load(std::memory_order_relaxed) + 4096);
  std::shared_lock lock(mutex_);
  for (auto& [name, family] : families_) {
    auto help = help_.find(name);
    out += "# HELP ";
    out += name;
    out += ' ';
    // A family without a description gets its own name as help, so every family has a HELP line.
    out += escape_help(help == help_.end() ? std::string_view(name) : help->second);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type_name(family.kind);
    out += '\n';
    for (auto& [label_set, cell] : family.series) {
      const std::string labels = label_text(label_set);
      switch (family.kind) {
        case Kind::counter:
          append_line(out, name, "", labels,
                      std::to_string(std::get<std::shared_ptr<CounterCell>>(cell)->value()));
          break;
        case Kind::gauge:
          append_line(out, name, "", labels,
                      format_value(std::get<std::shared_ptr<GaugeCell>>(cell)->value()));
          break;
        case Kind::histogram: {
          const auto& h = *std::get<std::shared_ptr<HistogramCell>>(cell);
          const auto snap = h.snapshot();
          for (std::size_t i = 0; i < h.bounds().size(); ++i) {
            append_line(out, name, "_bucket", labels, std::to_string(snap.cumulative[i]), "le",
                        bound_texts_[i]);
          }
          // `_count` below is taken from the same snapshot entry as this bucket, so the two agree
          // even while other threads record.
          append_line(out, name, "_bucket", labels, std::to_string(snap.cumulative.back()), "le",
                      "+Inf");
          append_line(out, name, "_sum", labels, format_value(snap.sum));
          append_line(out, name, "_count", labels, std::to_string(snap.cumulative.back()));
          break;
        }
        case Kind::summary: {
          const auto snap = std::get<std::shared_ptr<SummaryCell>>(cell)->snapshot();
          // An empty window has no quantiles, so the series then shows just `_sum` and `_count`.
          for (std::size_t i = 0; i < snap.quantiles.size(); ++i) {
            append_line(out, name, "", labels, format_value(snap.quantiles[i].second), "quantile",
                        quantile_texts_[i]);
          }
          append_line(out, name, "_sum", labels, format_value(snap.sum));
          append_line(out, name, "_count", labels, std::to_string(snap.count));
          break;
        }
      }
    }
  }
  // Several renders can run at once under the shared lock, which is why this is atomic.
  last_render_size_.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace trelvon::prometheus_exporter_bringup::detail
