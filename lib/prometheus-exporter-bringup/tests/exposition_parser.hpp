// A strict reader of the Prometheus text exposition format 0.0.4, for tests: it refuses what a
// scraper would refuse or silently misread, so that a rendering it accepts is valid.
#pragma once

#include <tl/expected.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trelvon::prometheus_test {

using LabelSet = std::map<std::string, std::string>;

struct Sample {
  std::string name;  // with its suffix (`_bucket`, `_sum`, `_count`)
  LabelSet labels;
  double value = 0;
};

struct Family {
  std::string type;
  std::string help;  // unescaped
  std::vector<Sample> samples;
};

struct Exposition {
  std::map<std::string, Family> families;

  // The value of the one sample `name{labels}`; fails the calling test when absent.
  double value(const std::string& name, const LabelSet& labels = {}) const;
  bool has(const std::string& name, const LabelSet& labels = {}) const;
};

// Checks, besides the syntax: every family has exactly one HELP and one TYPE line before its
// samples, its lines are contiguous, sample names fit the type's suffixes, label values use only
// the three escapes, no series appears twice; each histogram's buckets are ascending in `le`,
// cumulative, end in le="+Inf" and agree with `_count`, and it has `_sum`; each summary's
// quantiles lie in [0, 1] and it has `_sum` and `_count`. The error names the line.
[[nodiscard]] tl::expected<Exposition, std::string> parse(std::string_view text);

}  // namespace trelvon::prometheus_test
