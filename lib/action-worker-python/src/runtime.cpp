#include "py_ref.hpp"
#include "values.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/action_worker_python/call_limits.hpp>
#include <trelvon/action_worker_python/runtime.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace trelvon::action_worker_python {

namespace pv = trelvon::python_value;
namespace msg = trelvon::messages;
using detail::Ref;

namespace {

// The worker's own Python side: its exception types, the asyncio loop that runs `async def`
// actions, and the traceback report. Run once in a module of its own (not in sys.modules).
constexpr const char* support_source = R"PY(
import asyncio
import dataclasses
import inspect
import os
import shutil
import sys
import traceback


def _python_executable():
    # The interpreter this worker embeds, as a program (multiprocessing's "spawn" and
    # subprocess calls of actions start it): the worker itself is none.
    name = f"python{sys.version_info.major}.{sys.version_info.minor}"
    for candidate in (os.path.join(sys.base_exec_prefix, "bin", name), shutil.which(name),
                      shutil.which("python3")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return sys.executable


sys.executable = sys._base_executable = _python_executable()


class ActionNotFoundError(LookupError):
    """The dispatch names an action that no configured user module defines."""


class ActionArgumentsError(ValueError):
    """The dispatch or its arguments could not be decoded."""


class ResultEncodingError(TypeError):
    """The action returned a value that cannot travel back to the workflow."""


loop = asyncio.new_event_loop()
_tasks = {}  # the running tasks of async actions, with their jobs


async def _run(coroutine, job):
    try:
        value = await coroutine
    except BaseException as error:  # the action's own failure is its outcome
        _finish(job, None, error)
    else:
        _finish(job, value, None)


def _start(coroutine, job):
    task = loop.create_task(_run(coroutine, job))
    _tasks[task] = job
    task.add_done_callback(_done)


def _done(task):
    job = _tasks.pop(task)
    if task.cancelled():  # before its first step: _run never saw it
        _finish(job, None, asyncio.CancelledError("the action's task was cancelled"))


def submit(coroutine, job):
    loop.call_soon_threadsafe(_start, coroutine, job)


def serve(intake_fd, intake):
    # Runs the loop for as long as the worker runs: an action that stops it (loop.stop()) or
    # whose stray task or callback raises SystemExit or KeyboardInterrupt out of it does not end
    # it. Returns only when an action closed the loop.
    asyncio.set_event_loop(loop)
    loop.add_reader(intake_fd, intake)
    while not loop.is_closed():
        try:
            loop.run_forever()
        except BaseException as error:
            report("an async action ended the asyncio loop; it runs on", error)


def report(heading, error):
    try:
        text = "".join(traceback.format_exception(error))
        sys.stderr.write(f"trelvon-worker: {heading}:\n{text}")
        sys.stderr.flush()
    except BaseException:
        pass


def not_found_hint(module_name, actions, count, near, node, modules):
    # What follows "action ... not found" when a dispatch names no action: the rule, the actions
    # nearest to the name (`near`, of `module_name`, or of every user module when it is None), or
    # the first of the `count` actions there are (`actions`, None when the module is not a user
    # module), and the node and its modules.
    where = f"node {node}" if node else "this node"
    loads = f"{where} loads the user modules {', '.join(modules)} (TRELVON_USER_MODULE)"
    if actions is None:
        return f"module {module_name} is not one of the worker's user modules; {loads}"
    rule = ("an action is a plain or `async def` function that a user module defines itself, "
            "under a name that does not start with `_` (not a name imported from elsewhere, a "
            "class or another callable)")
    owner = module_name or "the user modules"
    if near:
        found = f"the nearest actions of {owner}: {', '.join(near)}"
    elif actions:
        shown = ", ".join(actions[:10]) + (", ..." if count > 10 else "")
        found = f"no action of {owner} is near that name; its actions: {shown}"
    else:
        found = f"{owner} defines no actions"
    return f"{rule}; {found}; {loads}"


iscoroutinefunction = inspect.iscoroutinefunction
is_dataclass = dataclasses.is_dataclass
asdict = dataclasses.asdict
)PY";

}  // namespace

// One dispatch from its acceptance to its answer.
struct Runtime::Job::State {
  Runtime::State* runtime = nullptr;
  ResultSink* sink = nullptr;
  std::uint64_t delivery_id = 0;
  std::uint64_t start_ns = 0;
  msg::ActionDispatch dispatch;
  std::string action;          // "module.action" (or the bare name), for the traceback report
  bool withheld = false;       // not begun: its limit had passed (answered `withheld`)
  bool limit_tracked = false;  // its limit is in the runtime's `CallLimits` (until it begins)

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();
};

namespace {

using JobState = Runtime::Job::State;

std::string encoded_envelope(std::uint64_t delivery_id, const std::string& metadata,
                             const pv::ActionOutcome& outcome, std::uint64_t start_ns,
                             bool withheld = false) {
  msg::ActionResult result;
  result.set_worker_start_ns(start_ns);
  result.set_worker_end_ns(wall_clock_ns());
  result.set_metadata(metadata);
  if (withheld) {
    result.set_withheld(true);
  } else {
    outcome.SerializeToString(result.mutable_payload());
  }
  msg::Envelope envelope;
  envelope.set_delivery_id(delivery_id);
  envelope.set_kind(msg::MESSAGE_KIND_ACTION_RESULT);
  result.SerializeToString(envelope.mutable_payload());
  return envelope.SerializeAsString();
}

pv::ActionOutcome failure_outcome(const std::string& type_name, std::string text) {
  pv::ActionOutcome outcome;
  auto* exception = outcome.mutable_exception();
  exception->set_type_id(type_name);
  exception->mutable_details()->mutable_primitive_value()->set_string_value(std::move(text));
  return outcome;
}

// Under the lock: writes out what Python's sys.stdout and sys.stderr buffer.
void flush_python_output() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed) PyErr_Clear();
  }
}

// Action threads (and the processes they start) begin with no signal blocked, whatever a user
// module blocked at import or an earlier action on the same thread: the node's stop (SIGTERM)
// must reach them and what they start.
void unblock_signals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// Set in a child that an action forked (os.fork, multiprocessing's "fork"): it has only the
// forking thread, a copy of the worker's state and the worker's connection, on which it must
// never write.
bool in_forked_child = false;

// In such a child, once control comes back from the action's code: the child ends (status 0)
// with its Python output written, and answers nothing. `holding_lock`: the caller holds the
// interpreter lock.
void end_if_forked_child(bool holding_lock) {
  if (!in_forked_child) return;
  if (holding_lock) flush_python_output();
  std::fflush(nullptr);
  ::_exit(0);
}

// The exit status python3 gives a `SystemExit` it was not caught: its code when that is None (0)
// or an integer, else 1 after the code is written to sys.stderr. Under the lock.
int system_exit_status(PyObject* error) {
  Ref code = Ref::steal(PyObject_GetAttrString(error, "code"));
  if (!code) {
    PyErr_Clear();
    return 1;
  }
  if (code.get() == Py_None) return 0;
  if (PyLong_Check(code.get())) {
    const long value = PyLong_AsLong(code.get());
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return 1;
    }
    return static_cast<int>(value & 0xff);
  }
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (stream != nullptr && stream != Py_None &&
      PyFile_WriteObject(code.get(), stream, Py_PRINT_RAW) == 0) {
    (void)PyFile_WriteString("\n", stream);
  }
  PyErr_Clear();
  return 1;
}

// In a child an action forked, once the action's code has ended there: the child ends as python3
// ends a program, and answers nothing. `error` (borrowed) is the exception the code ended with,
// or null when it returned: a `SystemExit` gives its code, any other exception its traceback on
// standard error and status 1. Under the lock.
[[noreturn]] void end_forked_child(PyObject* error) {
  int status = 0;
  if (error != nullptr && PyErr_GivenExceptionMatches(error, PyExc_SystemExit)) {
    status = system_exit_status(error);
  } else if (error != nullptr) {
    Py_INCREF(error);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error,
                  PyException_GetTraceback(error));
    PyErr_PrintEx(0);  // through sys.excepthook, as an uncaught exception is shown
    PyErr_Clear();
    status = 1;
  }
  flush_python_output();
  std::fflush(nullptr);
  ::_exit(status);
}

// `end_forked_child` for the exception pending now (none: the code returned).
[[noreturn]] void end_forked_child_with_pending() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  end_forked_child(value);
}

// Encodes the result and sends it; an envelope larger than a message may be fails this call
// alone, with the result's size in the message.
void answer(const JobState& job, const pv::ActionOutcome& outcome) {
  end_if_forked_child(/*holding_lock=*/false);
  const auto& metadata = job.dispatch.metadata();
  std::string envelope =
      encoded_envelope(job.delivery_id, metadata, outcome, job.start_ns, job.withheld);
  if (envelope.size() > max_message_bytes) {
    const auto text = fmt::format("the result of {} bytes exceeds the {}-byte message limit",
                                  envelope.size(), max_message_bytes);
    std::fprintf(stderr, "trelvon-worker: action %s failed: ResultEncodingError: %s\n",
                 job.action.c_str(), text.c_str());
    envelope = encoded_envelope(job.delivery_id, metadata,
                                failure_outcome("ResultEncodingError", text), job.start_ns);
  }
  job.sink->send(std::move(envelope));
}

}  // namespace

std::uint64_t wall_clock_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::string StartError::message() const {
  return "unable to start the worker's Python: " + text;
}

struct Runtime::State {
  detail::Support support;
  CallLimits limits;                                       // of the dispatches taken and not begun
  std::vector<std::pair<std::string, PyObject*>> modules;  // configured order; strong refs
  // "module\0name" and "\0name" of every `async def` function the user modules defined at start.
  std::unordered_set<std::string> async_names;
  PyObject* iscoroutinefunction = nullptr;
  PyObject* submit = nullptr;  // from another thread
  PyObject* start = nullptr;   // on the loop thread
  PyObject* report = nullptr;
  PyObject* not_found_hint = nullptr;
  PyObject* empty_tuple = nullptr;
  std::string node_id;  // TRELVON_NODE_ID, set by the node that started this worker

  // The actions of a user module (key: its name), or of them all (key: ""), as a miss shows
  // them; taken at the first miss that needs them and kept (under the lock).
  struct ActionNames {
    std::vector<std::string> shown;   // "name", or "module.name" for them all; module order
    std::vector<std::string> folded;  // the name alone, case-folded (UTF-8)
  };
  std::unordered_map<std::string, ActionNames> action_names;

  // Dispatches of `async def` actions on their way to the loop thread.
  int intake_fd = -1;  // an eventfd the loop watches
  std::mutex intake_mutex;
  std::vector<std::unique_ptr<JobState>> intake;

  // Under the lock. The action's function (new reference), or null with ActionNotFoundError
  // set.
  PyObject* resolve(const std::string& module_name, const std::string& action_name);
  // Under the lock: the action `name` of `module` (new reference), or null without an error
  // when the module defines no such action, null with an error when the lookup failed.
  PyObject* action_in(PyObject* module, const std::string& name);
  // Under the lock: the names of `module`'s actions, in the module's order (null with an error
  // set when the module cannot be read).
  PyObject* actions_of(PyObject* module, const std::string& prefix, PyObject* into);
  // Under the lock: the actions of the user module `module_name` ("": of them all), taken once;
  // null with an error set when a module cannot be read.
  const ActionNames* names_of(const std::string& module_name, PyObject* module);
  // Under the lock: sets ActionNotFoundError, "{heading}: {hint}" with the hint of the support
  // module (the rule, the nearest actions and the node's modules). `module` is the named user
  // module, null for a bare name or for a module that is not a user module (`known_module`).
  void set_not_found(const std::string& heading, const std::string& module_name,
                     const std::string& action_name, PyObject* module, bool known_module);
  // Under the lock: whether `value` is a function one of the user modules defines itself (see
  // `action_in`). Never leaves an error set.
  bool defined_by_user_module(PyObject* value);
  // Under the lock: writes "trelvon-worker: {heading}:" and the traceback of `error` to
  // standard error (Python's sys.stderr); never raises, never exits.
  void report_error(PyObject* error, const std::string& heading);
  // Under the lock: the outcome of the pending Python exception (cleared), reported with its
  // traceback.
  pv::ActionOutcome raised(const std::string& action);
  // Under the lock: the outcome of a returned value.
  pv::ActionOutcome returned(PyObject* value, const std::string& action);
  // Under the lock: runs a plain action and returns its outcome, or starts an `async def` one
  // (the job then belongs to the loop; nothing is returned).
  std::optional<pv::ActionOutcome> execute(std::unique_ptr<JobState>& job, bool on_loop);
  // The keyword arguments of a dispatch (new reference), or null with ActionArgumentsError set.
  PyObject* arguments_of(const JobState& job);
};

Runtime::Job::State::~State() {
  if (limit_tracked && runtime != nullptr) runtime->limits.untrack(delivery_id);
}

namespace {

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string async_key(const std::string& module_name, const std::string& action_name) {
  std::string key = module_name;
  key.push_back('\0');
  key += action_name;
  return key;
}

// What a job's capsule points at once the job is answered.
char answered_marker = 0;
constexpr const char* job_capsule_name = "trelvon.worker.job";

}  // namespace

// An action is a plain or `async def` function that a user module defines itself (its
// `__module__` names one of the user modules, so a function one user module takes from another
// counts too), found under a name that does not start with "_". A decorator that keeps
// `__wrapped__` (functools.wraps, functools.lru_cache) counts by the function it wraps; the
// decorated object is what runs. Never a class, a builtin or C function, another callable
// object, or anything taken from another module (`from os import system`).
PyObject* Runtime::State::action_in(PyObject* module, const std::string& name) {
  if (name.empty() || name.front() == '_') return nullptr;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  Ref key =
      Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!key) return nullptr;
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (found == nullptr) return nullptr;
  Ref held = Ref::borrow(found);  // the checks below may run code that rebinds the name
  if (!defined_by_user_module(found)) return nullptr;
  return held.release();
}

namespace {

// The `__wrapped__` an object keeps in its own `__dict__` (new reference), or null. Looked up
// statically, as inspect.getattr_static does: no `__getattr__`, `__getattribute__` or property
// of the object runs (a lazy object would configure itself). Never leaves an error set.
PyObject* wrapped_of(PyObject* value, PyObject* name) {
  PyTypeObject* type = Py_TYPE(value);
  if (type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
    return nullptr;  // no __dict__ of its own
  }
  Ref dict = Ref::steal(PyObject_GenericGetDict(value, nullptr));
  if (!dict || !PyDict_Check(dict.get())) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* found = PyDict_GetItemWithError(dict.get(), name);  // borrowed
  if (found == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return Py_NewRef(found);
}

}  // namespace

bool Runtime::State::defined_by_user_module(PyObject* value) {
  // Wrappers followed through `__wrapped__`, as inspect.unwrap does (a chain this long is a
  // cycle or not a decorator's).
  constexpr int max_wrappers = 100;
  if (PyType_Check(value)) return false;
  Ref inner = Ref::borrow(value);
  for (int depth = 0;; ++depth) {
    PyObject* wrapped = wrapped_of(inner.get(), support.wrapped);
    if (wrapped == nullptr) break;
    inner = Ref::steal(wrapped);
    if (depth == max_wrappers) return false;
  }
  if (!PyFunction_Check(inner.get())) return false;
  PyObject* module = PyFunction_GetModule(inner.get());  // borrowed
  if (module == nullptr || !PyUnicode_Check(module)) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(module, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view module_name(text, static_cast<std::size_t>(size));
  for (const auto& [name, unused] : modules) {
    if (name == module_name) return true;
  }
  return false;
}

void Runtime::State::report_error(PyObject* error, const std::string& heading) {
  Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(heading.data(), static_cast<Py_ssize_t>(heading.size())));
  if (text) Ref::steal(PyObject_CallFunctionObjArgs(report, text.get(), error, nullptr));
  PyErr_Clear();
}

PyObject* Runtime::State::actions_of(PyObject* module, const std::string& prefix, PyObject* into) {
  Ref keys = Ref::steal(PyDict_Keys(PyModule_GetDict(module)));
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);  // borrowed
    if (!PyUnicode_Check(key)) continue;
    // Only what could be an action is looked at closer (its `__wrapped__`): never a module or
    // a class, nor a value that cannot be called, whose attribute lookup might run its code.
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), key);  // borrowed
    if (value == nullptr) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    if (PyModule_Check(value) || PyType_Check(value) || !PyCallable_Check(value)) continue;
    const char* text = PyUnicode_AsUTF8(key);
    if (text == nullptr) return nullptr;
    Ref fn = Ref::steal(action_in(module, text));
    if (!fn) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    Ref shown = Ref::steal(PyUnicode_FromFormat("%s%s", prefix.c_str(), text));
    if (!shown || PyList_Append(into, shown.get()) < 0) return nullptr;
  }
  return into;
}

namespace {

// Case-folded as Python folds it (str.casefold), as UTF-8; empty when it cannot be.
std::string folded(PyObject* text) {
  Ref folded = Ref::steal(PyObject_CallMethod(text, "casefold", nullptr));
  Py_ssize_t size = 0;
  const char* utf8 = folded ? PyUnicode_AsUTF8AndSize(folded.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// Edit distances from one name (bytes) to others. Bit-parallel (Myers, in Hyyrö's form) while
// the name fits a machine word, else row by row; the name's bit masks are made once.
class EditDistance {
 public:
  explicit EditDistance(std::string_view name) : name_(name) {
    if (name_.size() > 64 || name_.empty()) return;
    for (std::size_t i = 0; i < name_.size(); ++i) {
      peq_[static_cast<unsigned char>(name_[i])] |= 1ULL << i;
    }
  }

  // The distance to `other`, or any value above `limit` once it is known to be above it.
  std::size_t to(std::string_view other, std::size_t limit) const {
    const std::size_t m = name_.size();
    const std::size_t n = other.size();
    if ((m > n ? m - n : n - m) > limit) return limit + 1;
    if (m == 0) return n;
    return m <= 64 ? bit_parallel(other) : by_rows(other, limit);
  }

 private:
  std::size_t bit_parallel(std::string_view other) const {
    const std::size_t m = name_.size();
    const std::uint64_t top = 1ULL << (m - 1);
    std::uint64_t pv = m == 64 ? ~0ULL : (1ULL << m) - 1;
    std::uint64_t mv = 0;
    std::size_t score = m;
    for (const char c : other) {
      const std::uint64_t eq = peq_[static_cast<unsigned char>(c)];
      const std::uint64_t xv = eq | mv;
      const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      std::uint64_t ph = mv | ~(xh | pv);
      std::uint64_t mh = pv & xh;
      if (ph & top) {
        ++score;
      } else if (mh & top) {
        --score;
      }
      ph = (ph << 1) | 1;
      mh <<= 1;
      pv = mh | ~(xv | ph);
      mv = ph & xv;
    }
    return score;
  }

  std::size_t by_rows(std::string_view other, std::size_t limit) const {
    const std::size_t n = other.size();
    std::vector<std::size_t> row(n + 1);
    for (std::size_t j = 0; j <= n; ++j) row[j] = j;
    for (std::size_t i = 1; i <= name_.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      std::size_t least = row[0];
      for (std::size_t j = 1; j <= n; ++j) {
        const std::size_t above = row[j];
        row[j] = std::min(
            {above + 1, row[j - 1] + 1, diagonal + (name_[i - 1] == other[j - 1] ? 0 : 1)});
        diagonal = above;
        least = std::min(least, row[j]);
      }
      if (least > limit) return limit + 1;
    }
    return row[n];
  }

  std::string_view name_;
  std::uint64_t peq_[256] = {};
};

// The (at most three) names nearest to `name`, without regard to case: those within an edit
// distance of 40% of the longer name, nearest first, then in the module's order.
std::vector<std::size_t> nearest(const std::string& name,
                                 const std::vector<std::string>& candidates) {
  struct Near {
    double score;
    std::size_t index;
  };
  const EditDistance from(name);
  std::vector<Near> found;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    const std::size_t longer = std::max(name.size(), candidate.size());
    if (longer == 0) continue;
    const auto limit = static_cast<std::size_t>(0.4 * static_cast<double>(longer));
    const std::size_t distance = from.to(candidate, limit);
    if (distance > limit) continue;
    found.push_back({1.0 - static_cast<double>(distance) / static_cast<double>(longer), i});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Near& x, const Near& y) { return x.score > y.score; });
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < found.size() && k < 3; ++k) out.push_back(found[k].index);
  return out;
}

}  // namespace

const Runtime::State::ActionNames* Runtime::State::names_of(const std::string& module_name,
                                                            PyObject* module) {
  if (auto it = action_names.find(module_name); it != action_names.end()) return &it->second;
  Ref listed = Ref::steal(PyList_New(0));
  if (!listed) return nullptr;
  for (const auto& [name, user_module] : modules) {
    if (module != nullptr && user_module != module) continue;
    if (!actions_of(user_module, module != nullptr ? "" : name + ".", listed.get())) {
      return nullptr;
    }
  }
  ActionNames names;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
    PyObject* shown = PyList_GET_ITEM(listed.get(), i);  // borrowed
    const char* text = PyUnicode_AsUTF8(shown);
    if (text == nullptr) return nullptr;
    names.shown.emplace_back(text);
    const std::string_view whole = names.shown.back();
    const std::string_view bare = whole.substr(whole.rfind('.') + 1);
    Ref bare_text =
        Ref::steal(PyUnicode_FromStringAndSize(bare.data(), static_cast<Py_ssize_t>(bare.size())));
    if (!bare_text) return nullptr;
    names.folded.push_back(folded(bare_text.get()));
  }
  return &action_names.emplace(module_name, std::move(names)).first->second;
}

void Runtime::State::set_not_found(const std::string& heading, const std::string& module_name,
                                   const std::string& action_name, PyObject* module,
                                   bool known_module) {
  Ref hint = [&]() -> Ref {
    Ref actions = Ref::borrow(Py_None);
    Ref near = Ref::steal(PyList_New(0));
    if (!near) return Ref();
    std::size_t count = 0;
    if (known_module) {
      const ActionNames* names = names_of(module != nullptr ? module_name : "", module);
      if (names == nullptr) return Ref();
      count = names->shown.size();
      // The first few are all the hint may show when none is near.
      actions = Ref::steal(PyList_New(0));
      if (!actions) return Ref();
      for (std::size_t i = 0; i < names->shown.size() && i <= 10; ++i) {
        Ref text = Ref::steal(PyUnicode_FromString(names->shown[i].c_str()));
        if (!text || PyList_Append(actions.get(), text.get()) < 0) return Ref();
      }
      Ref bare = Ref::steal(PyUnicode_FromString(action_name.c_str()));
      if (!bare) return Ref();
      for (const std::size_t i : nearest(folded(bare.get()), names->folded)) {
        Ref text = Ref::steal(PyUnicode_FromString(names->shown[i].c_str()));
        if (!text || PyList_Append(near.get(), text.get()) < 0) return Ref();
      }
    }
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return Ref();
    for (const auto& [name, unused] : modules) {
      Ref text = Ref::steal(PyUnicode_FromString(name.c_str()));
      if (!text || PyList_Append(names.get(), text.get()) < 0) return Ref();
    }
    Ref owner = module_name.empty() ? Ref::borrow(Py_None)
                                    : Ref::steal(PyUnicode_FromString(module_name.c_str()));
    Ref node = Ref::steal(PyUnicode_FromString(node_id.c_str()));
    Ref counted = Ref::steal(PyLong_FromSize_t(count));
    if (!owner || !node || !counted) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(not_found_hint, owner.get(), actions.get(),
                                                   counted.get(), near.get(), node.get(),
                                                   names.get(), nullptr));
  }();
  const char* text = hint ? PyUnicode_AsUTF8(hint.get()) : nullptr;
  if (text == nullptr) {
    // The hint is a help only: without it the heading still says what is missing.
    PyErr_Clear();
    PyErr_Format(support.action_not_found_error, "%s", heading.c_str());
    return;
  }
  PyErr_Format(support.action_not_found_error, "%s: %s", heading.c_str(), text);
}

PyObject* Runtime::State::resolve(const std::string& module_name, const std::string& action_name) {
  if (!module_name.empty()) {
    for (const auto& [name, module] : modules) {
      if (name != module_name) continue;
      PyObject* fn = action_in(module, action_name);
      if (fn == nullptr && !PyErr_Occurred()) {
        set_not_found(fmt::format("action {}.{} not found", module_name, action_name), module_name,
                      action_name, module, /*known_module=*/true);
      }
      return fn;
    }
    set_not_found(fmt::format("action {}.{} not found", module_name, action_name), module_name,
                  action_name, nullptr, /*known_module=*/false);
    return nullptr;
  }
  Ref match;
  std::vector<std::string> found_in;
  std::vector<std::string> searched;
  for (const auto& [name, module] : modules) {
    searched.push_back(name);
    Ref fn = Ref::steal(action_in(module, action_name));
    if (!fn) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    if (match && match.get() == fn.get()) continue;  // the same function exported twice
    found_in.push_back(name);
    match = std::move(fn);
  }
  if (found_in.size() == 1) return match.release();
  if (found_in.empty()) {
    set_not_found(fmt::format("action {} not found in the user modules ({})", action_name,
                              joined_names(searched)),
                  "", action_name, nullptr, /*known_module=*/true);
  } else {
    PyErr_Format(support.action_not_found_error,
                 "action %s is ambiguous: it is defined in the user modules %s",
                 action_name.c_str(), joined_names(found_in).c_str());
  }
  return nullptr;
}

pv::ActionOutcome Runtime::State::raised(const std::string& action) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Ref error = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (!error) return failure_outcome("SystemError", "an error was signalled without an exception");
  pv::ActionOutcome outcome;
  detail::encode_exception(support, error.get(), outcome.mutable_exception());
  report_error(error.get(), "action " + action + " failed");
  return outcome;
}

pv::ActionOutcome Runtime::State::returned(PyObject* value, const std::string& action) {
  pv::ActionOutcome outcome;
  if (detail::encode_value(support, value, outcome.mutable_value())) return outcome;
  return raised(action);
}

PyObject* Runtime::State::arguments_of(const JobState& job) {
  pv::ActionArguments arguments;
  if (!arguments.ParseFromString(job.dispatch.arguments())) {
    PyErr_SetString(support.action_arguments_error,
                    "unable to decode the action's arguments: Error parsing message with type "
                    "'trelvon.python_value.ActionArguments'");
    return nullptr;
  }
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs) return nullptr;
  for (const auto& argument : arguments.arguments()) {
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(
        argument.key().data(), static_cast<Py_ssize_t>(argument.key().size())));
    Ref item = key ? Ref::steal(detail::decode_value(support, argument.value())) : Ref();
    if (item && PyDict_SetItem(kwargs.get(), key.get(), item.get()) == 0) continue;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref cause = Ref::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    Ref shown = cause ? Ref::steal(PyObject_Str(cause.get())) : Ref();
    if (!shown) {
      PyErr_Clear();
      shown = Ref::steal(PyUnicode_FromString("?"));
    }
    PyErr_Format(support.action_arguments_error, "unable to decode the action's arguments: %S",
                 shown.get());
    return nullptr;
  }
  return kwargs.release();
}

std::optional<pv::ActionOutcome> Runtime::State::execute(std::unique_ptr<JobState>& job,
                                                         bool on_loop) {
  const auto& action = job->action;
  Ref fn = Ref::steal(resolve(job->dispatch.module_name(), job->dispatch.action_name()));
  if (!fn) return raised(action);
  Ref is_async = Ref::steal(PyObject_CallOneArg(iscoroutinefunction, fn.get()));
  const int async_action = is_async ? PyObject_IsTrue(is_async.get()) : -1;
  if (async_action < 0) return raised(action);
  if (async_action == 0 && on_loop) {
    // The name was an `async def` at start and holds a plain function now: it runs on an action
    // thread, never on the loop's, where it would hold up every `async def` action.
    JobState* owned = job.release();
    Py_BEGIN_ALLOW_THREADS;
    owned->sink->hand_back(Runtime::Job(std::unique_ptr<JobState>(owned)));
    Py_END_ALLOW_THREADS;
    return std::nullopt;
  }
  // The last moment before the action begins: past its limit, its request lock may be another
  // node's, which may run it; nothing of it begins here.
  if (job->limit_tracked) {
    job->limit_tracked = false;
    const std::uint64_t begin_by =
        limits.begin(job->delivery_id).value_or(job->dispatch.begin_by_ns());
    const std::uint64_t now_ns = limit_clock_ns();
    if (now_ns >= begin_by) {
      if (begin_by <= 1) {
        std::fprintf(stderr,
                     "trelvon-worker: action %s withheld: its node no longer holds its lock\n",
                     action.c_str());
      } else {
        std::fprintf(stderr, "trelvon-worker: action %s withheld: %llu ms past its limit\n",
                     action.c_str(),
                     static_cast<unsigned long long>((now_ns - begin_by) / 1'000'000));
      }
      job->withheld = true;
      return pv::ActionOutcome{};
    }
  } else if (const std::uint64_t lapse_us = job->dispatch.lapse_at_us(); lapse_us != 0) {
    // From a node that measures no clock: the instant is on its wall clock, taken to be ours.
    const std::uint64_t now_us = wall_clock_ns() / 1000;
    if (now_us >= lapse_us) {
      std::fprintf(stderr, "trelvon-worker: action %s withheld: %llu ms past its lapse instant\n",
                   action.c_str(), static_cast<unsigned long long>((now_us - lapse_us) / 1000));
      job->withheld = true;
      return pv::ActionOutcome{};
    }
  }
  Ref kwargs = Ref::steal(arguments_of(*job));
  if (!kwargs) return raised(action);
  Ref coroutine = Ref::steal(PyObject_Call(fn.get(), empty_tuple, kwargs.get()));
  if (in_forked_child) end_forked_child_with_pending();
  if (!coroutine) return raised(action);
  // A plain function's value, unless it is the coroutine of an `async def` that a synchronous
  // decorator wraps (`functools.lru_cache`, `functools.wraps`): that one is awaited on the loop.
  if (async_action == 0 && !PyCoro_CheckExact(coroutine.get())) {
    return returned(coroutine.get(), action);
  }
  Ref capsule = Ref::steal(PyCapsule_New(job.get(), job_capsule_name, nullptr));
  if (!capsule) return raised(action);
  JobState* owned = job.release();  // the capsule's now, until the loop answers it
  if (PyCapsule_SetDestructor(capsule.get(), [](PyObject* c) {
        void* pointer = PyCapsule_GetPointer(c, job_capsule_name);
        if (pointer == nullptr) {
          PyErr_Clear();
          return;
        }
        if (pointer != &answered_marker) delete static_cast<JobState*>(pointer);
      }) < 0) {
    job.reset(owned);
    return raised(action);
  }
  Ref started = Ref::steal(PyObject_CallFunctionObjArgs(on_loop ? start : submit, coroutine.get(),
                                                        capsule.get(), nullptr));
  if (started) return std::nullopt;
  // The capsule still owns the job: answer it here and mark it answered.
  job.reset(owned);
  PyCapsule_SetPointer(capsule.get(), &answered_marker);
  return raised(action);
}

namespace {

// Every thread that runs Python keeps one thread state for its life, known to PyGILState (so
// that extension code calling PyGILState_Ensure inside an action finds it), and takes the lock
// only around its Python work.
class ThreadState {
 public:
  // Made by the thread's first `acquire`, which it leaves holding the lock (one wait for the
  // lock instead of two: a burst of new threads all wait for it at once).
  ThreadState() : gil_(PyGILState_Ensure()), state_(PyThreadState_Get()) {}
  ~ThreadState() {
    if (!holding_) PyEval_RestoreThread(state_);
    PyGILState_Release(gil_);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  void acquire() {
    if (!holding_) PyEval_RestoreThread(state_);
    holding_ = true;
  }
  void release() {
    state_ = PyEval_SaveThread();
    holding_ = false;
  }

 private:
  PyGILState_STATE gil_;
  PyThreadState* state_ = nullptr;
  bool holding_ = true;
};

ThreadState& this_thread_state() {
  thread_local ThreadState state;
  return state;
}

// Answers with the lock released for the encoding and the hand-over.
void answer_unlocked(const JobState& job, const pv::ActionOutcome& outcome) {
  Py_BEGIN_ALLOW_THREADS;
  try {
    answer(job, outcome);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trelvon-worker: a dispatch could not be answered: %s\n", e.what());
  }
  Py_END_ALLOW_THREADS;
}

// The loop's report of an `async def` action: _finish(job, value, error).
PyObject* finish_async(PyObject* /*self*/, PyObject* const* args, Py_ssize_t count) {
  if (count != 3) {
    PyErr_SetString(PyExc_TypeError, "_finish takes three arguments");
    return nullptr;
  }
  if (in_forked_child) end_forked_child(args[2] == Py_None ? nullptr : args[2]);
  void* pointer = PyCapsule_GetPointer(args[0], job_capsule_name);
  if (pointer == nullptr) return nullptr;
  if (pointer == &answered_marker) Py_RETURN_NONE;  // each job is answered once
  std::unique_ptr<JobState> job(static_cast<JobState*>(pointer));
  if (PyCapsule_SetPointer(args[0], &answered_marker) < 0) {
    static_cast<void>(job.release());
    return nullptr;
  }
  Runtime::State& state = *job->runtime;
  pv::ActionOutcome outcome;
  if (args[2] != Py_None) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(args[2])), args[2]);
    outcome = state.raised(job->action);
  } else {
    outcome = state.returned(args[1], job->action);
  }
  answer_unlocked(*job, outcome);
  Py_RETURN_NONE;
}

// The loop's intake of `async def` dispatches: called when the eventfd is readable.
PyObject* take_intake(PyObject* self, PyObject* /*unused*/) {
  end_if_forked_child(/*holding_lock=*/true);
  unblock_signals();
  auto* state = static_cast<Runtime::State*>(PyCapsule_GetPointer(self, "trelvon.worker.state"));
  if (state == nullptr) return nullptr;
  std::uint64_t count = 0;
  static_cast<void>(::read(state->intake_fd, &count, sizeof count));
  std::vector<std::unique_ptr<JobState>> jobs;
  {
    std::lock_guard lock(state->intake_mutex);
    jobs.swap(state->intake);
  }
  for (auto& job : jobs) {
    try {
      if (auto outcome = state->execute(job, /*on_loop=*/true)) answer_unlocked(*job, *outcome);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trelvon-worker: a dispatch could not be answered: %s\n", e.what());
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef finish_method{
    "_finish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&finish_async)),
    METH_FASTCALL, "Answers an async action's dispatch."};
PyMethodDef intake_method{"_intake", &take_intake, METH_NOARGS,
                          "Starts the async actions dispatched since the last call."};

PyObject* support_attribute(PyObject* dict, const char* name) {
  PyObject* found = PyDict_GetItemString(dict, name);  // borrowed
  Py_XINCREF(found);
  return found;
}

// The pending Python error (cleared) in one line for StartError; its traceback goes to standard
// error once the support module can write it. A SystemExit is such an error like any other:
// it never ends the process from here.
std::string take_start_error(Runtime::State& state, const std::string& what) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Ref error = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  std::string text = what;
  if (error) {
    Ref shown = Ref::steal(PyObject_Str(error.get()));
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(error.get())));
    if (shown && name) {
      text += ": " + detail::valid_utf8(name.get()) + ": " + detail::valid_utf8(shown.get());
    }
    PyErr_Clear();
    if (state.report != nullptr) state.report_error(error.get(), what);
  }
  return text;
}

// The names of the `async def` functions a module defines now.
bool collect_async_names(Runtime::State& state, const std::string& module_name, PyObject* module) {
  PyObject* dict = PyModule_GetDict(module);
  Ref items = Ref::steal(PyDict_Items(dict));  // a snapshot: the calls below may run code
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(key) || !state.defined_by_user_module(value)) continue;
    Ref is_async = Ref::steal(PyObject_CallOneArg(state.iscoroutinefunction, value));
    if (!is_async) return false;
    if (PyObject_IsTrue(is_async.get()) <= 0) continue;
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &size);
    if (name == nullptr) {
      PyErr_Clear();
      continue;
    }
    const std::string action(name, static_cast<std::size_t>(size));
    if (action.starts_with('_')) continue;
    state.async_names.insert(async_key(module_name, action));
    state.async_names.insert(async_key("", action));
  }
  return true;
}

std::string action_label(const msg::ActionDispatch& dispatch) {
  return dispatch.module_name().empty() ? dispatch.action_name()
                                        : dispatch.module_name() + "." + dispatch.action_name();
}

}  // namespace

Runtime::Job::Job(std::unique_ptr<State> state) : state_(std::move(state)) {}
Runtime::Job::Job(Job&&) noexcept = default;
Runtime::Job& Runtime::Job::operator=(Job&&) noexcept = default;
Runtime::Job::~Job() = default;
const std::string& Runtime::Job::name() const {
  return state_->action;
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}
Runtime::~Runtime() = default;

CallLimits& Runtime::limits() noexcept {
  return state_->limits;
}

tl::expected<std::unique_ptr<Runtime>, StartError> Runtime::start(
    const std::vector<std::string>& user_modules, const ImportProgress& importing) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // SIGTERM and SIGINT belong to the program
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetString(&config, &config.program_name, L"trelvon-worker");
  // sys.argv names the program, as a script's names the script (argparse's default prog).
  if (!PyStatus_Exception(status))
    status = PyWideStringList_Append(&config.argv, L"trelvon-worker");
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    return tl::unexpected(StartError{status.err_msg ? status.err_msg : "initialization failed"});
  }

  static const bool fork_handler = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { in_forked_child = true; }) == 0;
  }();
  if (!fork_handler) return tl::unexpected(StartError{"pthread_atfork failed"});

  auto state = std::make_unique<State>();
  state->intake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->intake_fd < 0) return tl::unexpected(StartError{"eventfd failed"});

  // The support module and the loop thread hold the runtime's state for the process's life.
  Ref module = Ref::steal(PyModule_New("trelvon_worker"));
  if (!module) return tl::unexpected(StartError{take_start_error(*state, "the support module")});
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  Ref self = Ref::steal(PyCapsule_New(state.get(), "trelvon.worker.state", nullptr));
  Ref finish = Ref::steal(PyCFunction_New(&finish_method, nullptr));
  Ref intake = self ? Ref::steal(PyCFunction_New(&intake_method, self.get())) : Ref();
  if (!finish || !intake || PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(dict, "_finish", finish.get()) < 0) {
    return tl::unexpected(StartError{take_start_error(*state, "the support module")});
  }
  Ref ran = Ref::steal(PyRun_String(support_source, Py_file_input, dict, dict));
  if (!ran) return tl::unexpected(StartError{take_start_error(*state, "the support module")});

  auto& s = state->support;
  s.action_not_found_error = support_attribute(dict, "ActionNotFoundError");
  s.action_arguments_error = support_attribute(dict, "ActionArgumentsError");
  s.result_encoding_error = support_attribute(dict, "ResultEncodingError");
  s.is_dataclass = support_attribute(dict, "is_dataclass");
  s.asdict = support_attribute(dict, "asdict");
  s.model_dump = PyUnicode_InternFromString("model_dump");
  s.model_validate = PyUnicode_InternFromString("model_validate");
  s.items = PyUnicode_InternFromString("items");
  s.type_id = PyUnicode_InternFromString("type_id");
  s.module = PyUnicode_InternFromString("__module__");
  s.qualname = PyUnicode_InternFromString("__qualname__");
  s.wrapped = PyUnicode_InternFromString("__wrapped__");
  state->iscoroutinefunction = support_attribute(dict, "iscoroutinefunction");
  state->submit = support_attribute(dict, "submit");
  state->start = support_attribute(dict, "_start");
  state->report = support_attribute(dict, "report");
  state->not_found_hint = support_attribute(dict, "not_found_hint");
  if (const char* node = std::getenv("TRELVON_NODE_ID"); node != nullptr) state->node_id = node;
  state->empty_tuple = PyTuple_New(0);
  Ref serve = Ref::steal(support_attribute(dict, "serve"));
  Ref intake_fd = Ref::steal(PyLong_FromLong(state->intake_fd));
  if (!intake_fd) return tl::unexpected(StartError{take_start_error(*state, "the support module")});

  sigset_t before_imports;
  pthread_sigmask(SIG_BLOCK, nullptr, &before_imports);
  for (const auto& name : user_modules) {
    if (importing) importing(name);
    PyObject* imported = PyImport_ImportModule(name.c_str());
    if (imported == nullptr) {
      return tl::unexpected(StartError{
          take_start_error(*state, fmt::format("the user module {} cannot be imported", name))});
    }
    state->modules.emplace_back(name, imported);
  }
  for (const auto& [name, imported] : state->modules) {
    if (!collect_async_names(*state, name, imported)) {
      return tl::unexpected(StartError{
          take_start_error(*state, fmt::format("the actions of the user module {}", name))});
    }
  }

  // A module that blocked signals at import (signal.pthread_sigmask) would pass the block to
  // every thread started from here on, and to what their actions start: taken back.
  sigset_t after_imports;
  pthread_sigmask(SIG_BLOCK, nullptr, &after_imports);
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    if (sigismember(&after_imports, stop_signal) == 1 &&
        sigismember(&before_imports, stop_signal) != 1) {
      std::fprintf(stderr,
                   "trelvon-worker: a user module blocked SIG%s at import; the worker's threads "
                   "and what its actions start have it unblocked\n",
                   sigabbrev_np(stop_signal));
    }
  }
  pthread_sigmask(SIG_SETMASK, &before_imports, nullptr);

  // The loop runs on a thread of its own, which holds the lock except while the loop waits.
  auto loop = task_kit::spawn_detached(
      {"python loop", python_stack_size},
      [serve = serve.release(), fd = intake_fd.release(), intake = intake.release()] {
        ThreadState& thread = this_thread_state();
        thread.acquire();
        Ref done = Ref::steal(PyObject_CallFunctionObjArgs(serve, fd, intake, nullptr));
        // An action closed the loop: async actions can no longer run, so the worker ends and
        // the node replaces it.
        if (!done) {
          PyErr_Clear();
        }
        std::fputs(
            "trelvon-worker: the asyncio loop of async actions was closed; the worker ends\n",
            stderr);
        flush_python_output();
        std::fflush(nullptr);
        ::_exit(1);
      });
  if (!loop) {
    return tl::unexpected(StartError{"the asyncio loop thread: " + loop.error().message()});
  }
  // Dropped while the lock is still held; the support module lives as long as the process.
  ran = Ref();
  finish = Ref();
  static_cast<void>(self.release());
  static_cast<void>(module.release());
  // From here on every thread takes the lock for its own Python work only.
  PyEval_SaveThread();
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

std::optional<Runtime::Job> Runtime::accept(Dispatch dispatch, ResultSink& sink) noexcept {
  try {
    auto job = std::make_unique<JobState>();
    job->runtime = state_.get();
    job->sink = &sink;
    job->delivery_id = dispatch.delivery_id;
    job->start_ns = dispatch.start_ns;
    if (!job->dispatch.ParseFromString(dispatch.payload)) {
      job->dispatch.Clear();
      job->action = "(a dispatch that does not decode)";
      refuse(Job(std::move(job)), "ActionArgumentsError",
             "unable to decode the dispatch: Error parsing message with type "
             "'trelvon.messages.ActionDispatch'");
      return std::nullopt;
    }
    const std::size_t longest =
        std::max(job->dispatch.action_name().size(), job->dispatch.module_name().size());
    if (longest > max_name_bytes) {
      // Refused before the name is kept anywhere (it would be an action's name in the stream's
      // records, and in this message).
      job->action = fmt::format("(a name of {} bytes)", longest);
      refuse(Job(std::move(job)), "ActionNotFoundError",
             fmt::format("an action or module name of {} bytes is longer than any action's: "
                         "names have at most {} bytes",
                         longest, max_name_bytes));
      return std::nullopt;
    }
    job->action = action_label(job->dispatch);
    State& s = *state_;
    if (const std::uint64_t begin_by = job->dispatch.begin_by_ns(); begin_by != 0) {
      s.limits.track(job->delivery_id, begin_by);
      job->limit_tracked = true;
    }
    if (s.async_names.contains(
            async_key(job->dispatch.module_name(), job->dispatch.action_name()))) {
      bool wake = false;
      {
        std::lock_guard lock(s.intake_mutex);
        wake = s.intake.empty();
        s.intake.push_back(std::move(job));
      }
      if (wake) {
        const std::uint64_t one = 1;
        static_cast<void>(::write(s.intake_fd, &one, sizeof one));
      }
      return std::nullopt;
    }
    return Job(std::move(job));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trelvon-worker: a dispatch could not be taken: %s\n", e.what());
    return std::nullopt;
  }
}

void Runtime::run(Job job) noexcept {
  std::unique_ptr<JobState> state = std::move(job.state_);
  if (!state) return;
  unblock_signals();
  try {
    std::optional<pv::ActionOutcome> outcome;
    {
      ThreadState& thread = this_thread_state();
      thread.acquire();
      try {
        outcome = state_->execute(state, /*on_loop=*/false);
      } catch (...) {
        thread.release();
        throw;
      }
      end_if_forked_child(/*holding_lock=*/true);
      thread.release();
    }
    if (outcome) answer(*state, *outcome);
  } catch (const std::exception& e) {
    if (state) refuse(Job(std::move(state)), "RuntimeError", e.what());
  }
}

void Runtime::flush_output(std::chrono::milliseconds bound) noexcept {
  struct Flush {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  try {
    auto flush = std::make_shared<Flush>();
    auto spawned = task_kit::spawn_detached({"output flush"}, [flush] {
      const PyGILState_STATE gil = PyGILState_Ensure();
      flush_python_output();
      PyGILState_Release(gil);
      std::lock_guard lock(flush->mutex);
      flush->done = true;
      flush->done_changed.notify_all();
    });
    if (!spawned) return;
    std::unique_lock lock(flush->mutex);
    flush->done_changed.wait_for(lock, bound, [&] { return flush->done; });
  } catch (const std::exception&) {
    // Nothing is flushed: the process ends anyway.
  }
}

void Runtime::refuse(Job job, const std::string& type_name, const std::string& text) noexcept {
  try {
    const auto& state = *job.state_;
    std::fprintf(stderr, "trelvon-worker: action %s failed: %s: %s\n", state.action.c_str(),
                 type_name.c_str(), text.c_str());
    answer(state, failure_outcome(type_name, text));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trelvon-worker: a dispatch could not be answered: %s\n", e.what());
  }
}

}  // namespace trelvon::action_worker_python
