/*
 * Turns what the driver reports through its hooks into small observations and hands them to an
 * emitter, so that a large workflow value never travels whole. Effects are first reduced to
 * summaries: a returned value becomes a Python-like preview, an exception its type and message, a
 * call or a sleep its identifying fields. The hook methods all end in one function, which adds the
 * VM's id and the next sequence number before emitting. Free text such as messages, names and
 * previews is shortened on a UTF-8 character boundary.
 */
#include <trelvon/vm_driver/observability.hpp>

#include <fmt/format.h>

#include <cmath>

namespace trelvon::vm_driver {

namespace {
// A text as observations carry it (an exception's message, a workflow's name): at most this long.
constexpr std::size_t max_text_bytes = 1024;

// With 1023 ASCII bytes followed by a three-byte character, the cut keeps only that character's
// lead byte; one byte present is fewer than three, so the result shrinks to 1023 bytes.
std::string bounded(const std::string& whole) {
  if (whole.size() <= max_text_bytes) return whole;
  std::string text = whole.substr(0, max_text_bytes);
  // A character cut by the limit is dropped whole: find where the last one starts and how long
  // its lead byte says it is.
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  // Nothing but continuation bytes means there is no lead byte to measure from, so the plain cut
  // stands.
  if (start == 0) return text;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (text.size() - (start - 1) < length) text.resize(start - 1);
  return text;
}

// An exception's message: its details when they are a string.
std::string message_of(const vm_value::ReadyValue& details) {
  // Details of another kind give an empty message, not a rendering of the value.
  if (!details.is_string()) return {};
  return bounded(details.as_string());
}

// A returned value as Python shows it (its repr), for a person reading the console: the walk
// stops once the text passes the limit, so a large value costs no more than its first bytes,
// and a cut text ends in "…".
class Preview {
 public:
  // Use one instance per value, since the text accumulates in out_ and is not cleared on entry.
  std::string of(const vm_value::ReadyValue& v) {
    ready(v);
    // The walk skips something only when full() holds, and out_ never shrinks, so a text within
    // the limit is known to be complete.
    if (out_.size() <= max_text_bytes) return std::move(out_);
    return bounded(out_) + "\u2026";
  }

 private:
  // Strictly greater, so that a text of exactly 1024 bytes still counts as whole and gets no
  // ellipsis.
  bool full() const { return out_.size() > max_text_bytes; }

  void promise(const vm_value::PromiseValue& v) {
    if (v.is_pending()) {
      out_ += "<pending>";
      return;
    }
    ready(v.ready());
  }

  // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 sequences intact for bounded() to
  // cut between. Stopping early leaves out the closing quote, which the cut would remove anyway.
  void quoted(const std::string& text) {
    out_ += '\'';
    for (const char c : text) {
      if (full()) return;
      const auto u = static_cast<unsigned char>(c);
      if (c == '\\' || c == '\'') {
        out_ += '\\';
        out_ += c;
      } else if (c == '\n') {
        out_ += "\\n";
      } else if (c == '\r') {
        out_ += "\\r";
      } else if (c == '\t') {
        out_ += "\\t";
      } else if (u < 0x20 || u == 0x7f) {
        out_ += fmt::format("\\x{:02x}", u);
      } else {
        out_ += c;
      }
    }
    out_ += '\'';
  }

  // Recurses with promise(). Each container writes at least one character before descending, so
  // the size limit also bounds the depth of the recursion on deeply nested values.
  void ready(const vm_value::ReadyValue& v) {
    if (full()) return;
    using Kind = vm_value::ReadyValue::Kind;
    switch (v.kind()) {
      case Kind::Int:
        out_ += fmt::format("{}", v.as_int());
        return;
      case Kind::Float: {
        const double d = v.as_float();
        if (std::isnan(d)) {
          out_ += "nan";
        } else if (std::isinf(d)) {
          out_ += d < 0 ? "-inf" : "inf";
        } else {
          std::string text = fmt::format("{}", d);
          // Keeps a float distinguishable from an int: a text "2" becomes "2.0", while "1e+30"
          // already shows what it is. NaN and infinities are handled earlier because they would
          // wrongly gain the suffix.
          if (text.find_first_of(".e") == std::string::npos) text += ".0";
          out_ += text;
        }
        return;
      }
      case Kind::Bool:
        out_ += v.as_bool() ? "True" : "False";
        return;
      case Kind::String:
        quoted(v.as_string());
        return;
      case Kind::None:
        out_ += "None";
        return;
      case Kind::List: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v.as_list()) {
          // Checked before each element, so a list of millions of entries is left as soon as the
          // text is over the limit.
          if (full()) return;
          if (!first) out_ += ", ";
          first = false;
          promise(e);
        }
        out_ += ']';
        return;
      }
      case Kind::Dict: {
        out_ += '{';
        bool first = true;
        for (const auto& e : v.as_dict().entries()) {
          if (full()) return;
          if (!first) out_ += ", ";
          first = false;
          quoted(e.key);
          out_ += ": ";
          promise(e.value);
        }
        out_ += '}';
        return;
      }
      case Kind::Exception: {
        const auto& e = v.as_exception();
        out_ += e.type_id;
        out_ += '(';
        promise(e.details);
        out_ += ')';
        return;
      }
    }
  }

  std::string out_;
};
}  // namespace

EffectSummary FullSetEffectSummarizer::summarize_effect(const Effect& effect) {
  if (const auto* core = std::get_if<vm_interpreter_coreset::Effect>(&effect)) {
    if (const auto* u = std::get_if<vm_interpreter_coreset::UnhandledException>(core)) {
      return SummaryUnhandledException{u->exception.type_id, message_of(u->exception.details)};
    }
    return SummaryComplete{Preview{}.of(std::get<vm_interpreter_coreset::Complete>(*core).value)};
  }
  const auto& ext = std::get<vm_interpreter_extcallset::Effect>(effect);
  if (const auto* a = std::get_if<vm_interpreter_extcallset::ActionCallEffect>(&ext)) {
    return SummaryActionCall{a->promise_state_id.value, a->action_ref.action_name,
                             a->action_ref.module_name};
  }
  // Whatever is not an action call must be a sleep here; std::get throws on another alternative,
  // so a new effect type needs its own branch above.
  const auto& s = std::get<vm_interpreter_extcallset::SleepEffect>(ext);
  return SummarySleep{s.promise_state_id.value, s.duration.secs(), s.duration.subsec_nanos(),
                      s.skip_allowed};
}

std::string StopReason::name() const {
  switch (kind) {
    case Error::Kind::Step:
      return "step";
    case Error::Kind::NoReadyFramesOrWaitingPromises:
      return "no_ready_frames_or_waiting_promises";
    case Error::Kind::SnapshotSerialization:
      return "snapshot_serialization";
    case Error::Kind::SnapshotPersistence:
      return "snapshot_persistence";
    case Error::Kind::EffectHandling:
      return "effect_handling";
    case Error::Kind::GettingPromiseSettlements:
      return "getting_promise_settlements";
    case Error::Kind::Cancelled:
      return "cancelled";
    case Error::Kind::Finished:
      return "finished";
    case Error::Kind::Dormant:
      return "dormant";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is not handled.
  return "unknown";
}

void ObservabilityHooks::emit(Observation observation) {
  // The atomic increment gives concurrent callers distinct numbers. Relaxed order is enough
  // because no other data is published through the counter.
  const std::uint64_t n = run_sequence_.fetch_add(1, std::memory_order_relaxed);
  emitter_->emit(VmDriverPayload{vm_id_, n, std::move(observation)});
}

void ObservabilityHooks::vm_started() {
  emit(ObservedVmStarted{bounded(workflow_.name), bounded(workflow_.version)});
}

void ObservabilityHooks::effect_emitted(EffectNumber number, const Effect& effect) {
  emit(ObservedEffectEmitted{number.value, FullSetEffectSummarizer::summarize_effect(effect)});
}

void ObservabilityHooks::promise_settled(PromiseStateId id,
                                         const tl::expected<ReadyValue, ReadyException>& result) {
  // A resolution is reported without its value; only a rejection carries details.
  Settlement settlement = SettlementResolved{};
  if (!result) {
    settlement = SettlementRejected{result.error().type_id, message_of(result.error().details)};
  }
  emit(ObservedPromiseSettled{id.value, std::move(settlement)});
}

void ObservabilityHooks::snapshot_persisted(std::uint64_t size_in_bytes) {
  // Returns before a sequence number is taken, so snapshots left out by the policy make no gaps in
  // the numbering.
  if (!policy_.record_snapshot_persisted) return;
  emit(ObservedSnapshotPersisted{size_in_bytes});
}

void ObservabilityHooks::vm_stopped(const Error& error) {
  StopReason reason{error.kind(), std::nullopt};
  // Kinds without a cause, such as Cancelled or Finished, leave the field unset, which keeps them
  // distinct from a cause that is an empty text.
  if (error.has_cause()) reason.error = error.cause();
  emit(ObservedVmStopped{std::move(reason)});
}

}  // namespace trelvon::vm_driver
