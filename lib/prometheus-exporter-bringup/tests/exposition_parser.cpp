/*
 * Parses Prometheus text strictly, so that tests can check what the exporter writes and look up
 * single samples. `parse` goes line by line, keeps track of the family it is in and files each
 * sample under it, then `check_family` tests each family as a whole against the rules of its type.
 * It accepts less than the format allows: free comments, blank lines and timestamps are errors.
 * The first fault ends the parse with a message.
 */
#include "exposition_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>

namespace trelvon::prometheus_test {
namespace {

using Fail = tl::unexpected<std::string>;

bool name_char(char c, bool first, bool colon) {
  const bool letter =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return letter || (!first && c >= '0' && c <= '9');
}

// Returns the index just past the name, or `at` itself when no name starts there; callers compare
// the two to detect a missing name.
std::size_t read_name(std::string_view s, std::size_t at, bool colon) {
  std::size_t i = at;
  while (i < s.size() && name_char(s[i], i == at, colon)) ++i;
  return i;
}

std::optional<double> read_value(std::string_view v) {
  if (v == "+Inf") return std::numeric_limits<double>::infinity();
  if (v == "-Inf") return -std::numeric_limits<double>::infinity();
  if (v == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // `strtod` converts nothing in an empty text and stops at its end, which the check below would
  // take for a valid 0.
  if (v.empty()) return std::nullopt;
  std::string text(v);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // `strtod` also reads hexadecimal and other spellings of infinity and NaN, such as `inf` or
  // `0x10`; the format's own spellings have returned above.
  if (text.find_first_of("nNiIxX") != std::string::npos) return std::nullopt;
  return d;
}

// On entry `i` is at the opening brace; on success it is just past the closing one, where `parse`
// expects the blank.
tl::expected<LabelSet, std::string> read_labels(std::string_view s, std::size_t& i) {
  LabelSet out;
  ++i;  // '{'
  while (i < s.size() && s[i] != '}') {
    const std::size_t end = read_name(s, i, false);
    if (end == i) return Fail("bad label name");
    std::string key(s.substr(i, end - i));
    i = end;
    if (i + 1 >= s.size() || s[i] != '=' || s[i + 1] != '"') return Fail("expected =\"");
    i += 2;
    std::string value;
    for (;; ++i) {
      if (i >= s.size()) return Fail("unterminated label value");
      const char c = s[i];
      if (c == '"') break;
      if (c == '\n') return Fail("raw newline in label value");
      if (c == '\\') {
        if (i + 1 >= s.size()) return Fail("dangling escape");
        // Steps onto the escaped character, so that an escaped quote is not taken for the end of
        // the value; the loop's own increment then moves past it.
        const char e = s[++i];
        if (e == '\\') {
          value += '\\';
        } else if (e == '"') {
          value += '"';
        } else if (e == 'n') {
          value += '\n';
        } else {
          return Fail(fmt::format("bad escape \\{}", e));
        }
        continue;
      }
      value += c;
    }
    ++i;  // closing quote
    if (!out.emplace(key, std::move(value)).second) return Fail("label given twice: " + key);
    // After a comma the loop tests for the closing brace again, so a trailing comma as in
    // `{a="x",}` is accepted.
    if (i < s.size() && s[i] == ',') {
      ++i;
    } else if (i >= s.size() || s[i] != '}') {
      return Fail("expected , or }");
    }
  }
  if (i >= s.size()) return Fail("unterminated label set");
  ++i;
  return out;
}

// Accepts just the two escapes of help text, a backslash and `n`; anything else, or a backslash at
// the end, sets `ok` to false.
std::string unescape_help(std::string_view h, bool& ok) {
  std::string out;
  ok = true;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] != '\\') {
      out += h[i];
      continue;
    }
    if (i + 1 >= h.size()) {
      ok = false;
      return out;
    }
    const char e = h[++i];
    if (e == '\\') {
      out += '\\';
    } else if (e == 'n') {
      out += '\n';
    } else {
      ok = false;
    }
  }
  return out;
}

// A LabelSet is ordered by name, so two lines with the same labels in different order get the same
// key and count as duplicates.
std::string series_key(const std::string& name, const LabelSet& labels) {
  std::string k = name + "{";
  for (const auto& [a, b] : labels) k += a + "=" + b + "\x1f";
  return k + "}";
}

// Returns a description of the first fault found, or nothing when the family is consistent.
std::optional<std::string> check_family(const std::string& name, const Family& f) {
  if (f.type == "histogram") {
    std::map<LabelSet, std::vector<std::pair<double, double>>> buckets;
    std::map<LabelSet, double> counts;
    std::set<LabelSet> sums;
    for (const auto& s : f.samples) {
      LabelSet base = s.labels;
      if (s.name == name + "_bucket") {
        auto le = base.find("le");
        if (le == base.end()) return "bucket without le";
        auto bound = read_value(le->second);
        if (!bound) return "bad le " + le->second;
        // Without `le`, the buckets of one series share the label set of its `_sum` and `_count`,
        // which is how the three are matched.
        base.erase(le);
        buckets[base].emplace_back(*bound, s.value);
      } else if (s.name == name + "_count") {
        counts[base] = s.value;
      } else if (s.name == name + "_sum") {
        sums.insert(base);
      } else {
        return "histogram sample " + s.name;
      }
    }
    for (const auto& [labels, list] : buckets) {
      for (std::size_t i = 1; i < list.size(); ++i) {
        // The samples are still in the order of the text, so this checks the order the exporter
        // wrote them in.
        if (!(list[i].first > list[i - 1].first)) return "le not ascending";
        if (list[i].second < list[i - 1].second) return "buckets not cumulative";
      }
      if (list.empty() || !std::isinf(list.back().first)) return "buckets do not end in +Inf";
      // Bucket values 2, 5, 6 need a `_count` of 6. Presence is tested first because `[]` would
      // insert a missing entry and spoil the size comparison below.
      if (!counts.contains(labels) || counts[labels] != list.back().second) {
        return "_count differs from the +Inf bucket";
      }
      if (!sums.contains(labels)) return "histogram without _sum";
    }
    // Each bucket series has been found in both collections by now, so a different size means a
    // `_sum` or `_count` that has no buckets.
    if (counts.size() != buckets.size() || sums.size() != buckets.size()) {
      return "_sum or _count without buckets";
    }
  } else if (f.type == "summary") {
    std::set<LabelSet> series, sums, counts;
    for (const auto& s : f.samples) {
      LabelSet base = s.labels;
      if (s.name == name) {
        auto q = base.find("quantile");
        if (q == base.end()) return "summary sample without quantile";
        auto v = read_value(q->second);
        if (!v || *v < 0 || *v > 1) return "bad quantile " + q->second;
        base.erase(q);
        series.insert(base);
      } else if (s.name == name + "_sum") {
        sums.insert(base);
      } else if (s.name == name + "_count") {
        counts.insert(base);
      } else {
        return "summary sample " + s.name;
      }
    }
    // Checked in this direction only: a summary with an empty window has `_sum` and `_count` but
    // no quantile lines, and that is valid.
    for (const auto& l : series) {
      if (!sums.contains(l) || !counts.contains(l)) return "summary without _sum or _count";
    }
    if (sums != counts) return "summary _sum and _count disagree";
  } else if (f.type == "counter" || f.type == "gauge" || f.type == "untyped") {
    for (const auto& s : f.samples) {
      if (s.name != name) return f.type + " sample " + s.name;
      if (f.type == "counter" && s.value < 0) return "negative counter";
    }
  } else {
    return "unknown type " + f.type;
  }
  return std::nullopt;
}

}  // namespace

// Searches by the name on the line, not the family's, so `x_seconds_count` can be asked for
// directly. A missing sample fails the running test and gives NaN, which compares equal to
// nothing.
double Exposition::value(const std::string& name, const LabelSet& labels) const {
  for (const auto& [family_name, f] : families) {
    for (const auto& s : f.samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
  }
  ADD_FAILURE() << "no sample " << series_key(name, labels);
  return std::numeric_limits<double>::quiet_NaN();
}

// For tests that expect a series to be absent: unlike `value`, it does not report a failure.
bool Exposition::has(const std::string& name, const LabelSet& labels) const {
  for (const auto& [family_name, f] : families) {
    for (const auto& s : f.samples) {
      if (s.name == name && s.labels == labels) return true;
    }
  }
  return false;
}

tl::expected<Exposition, std::string> parse(std::string_view text) {
  Exposition out;
  // The loop below relies on this: with a newline at the very end, each search for one succeeds.
  if (!text.empty() && text.back() != '\n') return Fail("text does not end in a newline");
  std::set<std::string> series;
  std::set<std::string> finished;  // families whose lines have ended
  std::string current;
  std::map<std::string, bool> has_help, has_type;
  std::size_t line_no = 0;
  auto at = [&](std::string why) { return Fail(fmt::format("line {}: {}", line_no, why)); };
  // Makes `family` the current one and closes the one before it. Returns false for a family closed
  // earlier, since the lines of a family must stay together.
  auto enter = [&](const std::string& family) -> bool {
    if (family == current) return true;
    if (finished.contains(family)) return false;
    if (!current.empty()) finished.insert(current);
    current = family;
    return true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) return at("empty line");
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const bool help = line[2] == 'H';
      // The name starts at 7, the length of both `# HELP ` and `# TYPE `.
      const std::size_t end = read_name(line, 7, true);
      if (end == 7 || end >= line.size() || line[end] != ' ') return at("bad metadata line");
      std::string name(line.substr(7, end - 7));
      if (!enter(name)) return at("family " + name + " resumed after another");
      if (has_type[name] && !out.families[name].samples.empty()) {
        return at("metadata after samples");
      }
      std::string_view rest = line.substr(end + 1);
      if (help) {
        if (has_help[name]) return at("second HELP for " + name);
        has_help[name] = true;
        bool ok = true;
        out.families[name].help = unescape_help(rest, ok);
        if (!ok) return at("bad escape in HELP");
      } else {
        if (has_type[name]) return at("second TYPE for " + name);
        has_type[name] = true;
        out.families[name].type = std::string(rest);
      }
      continue;
    }
    if (line.starts_with("#")) return at("comment lines are not expected");
    const std::size_t end = read_name(line, 0, true);
    if (end == 0) return at("bad metric name");
    Sample sample;
    sample.name = std::string(line.substr(0, end));
    std::size_t i = end;
    if (i < line.size() && line[i] == '{') {
      auto labels = read_labels(line, i);
      if (!labels) return at(labels.error());
      sample.labels = std::move(*labels);
    }
    if (i >= line.size() || line[i] != ' ') return at("expected a blank before the value");
    // The whole rest of the line must be the number, so a timestamp after the value is refused.
    auto value = read_value(line.substr(i + 1));
    if (!value) return at("bad value");
    sample.value = *value;
    // The family this sample belongs to: the current one, by the type's suffixes.
    if (current.empty() || !has_type[current] || !has_help[current]) {
      return at("sample " + sample.name + " before its HELP and TYPE");
    }
    // Any of the suffixes passes here whatever the type; `check_family` later refuses those that
    // do not fit it, such as `_sum` on a gauge.
    const bool own = sample.name == current || sample.name == current + "_bucket" ||
                     sample.name == current + "_sum" || sample.name == current + "_count";
    if (!own) return at("sample " + sample.name + " outside its family " + current);
    if (!series.insert(series_key(sample.name, sample.labels)).second) {
      return at("duplicate series " + sample.name);
    }
    out.families[current].samples.push_back(std::move(sample));
  }
  // Left until the end because the rules for buckets, sums and counts can be judged only once all
  // samples of a family are known.
  for (const auto& [name, f] : out.families) {
    if (!has_help[name] || !has_type[name]) return Fail("family " + name + " lacks HELP or TYPE");
    if (auto bad = check_family(name, f)) return Fail("family " + name + ": " + *bad);
  }
  return out;
}

}  // namespace trelvon::prometheus_test
