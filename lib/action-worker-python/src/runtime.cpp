#include "py_ref.hpp"
#include "values.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/action_worker_python/runtime.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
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
import sys
import traceback


class ActionNotFoundError(LookupError):
    """The dispatch names an action that no configured user module defines."""


class ActionArgumentsError(ValueError):
    """The dispatch or its arguments could not be decoded."""


class ResultEncodingError(TypeError):
    """The action returned a value that cannot travel back to the workflow."""


loop = asyncio.new_event_loop()
_tasks = set()


async def _run(coroutine, job):
    try:
        value = await coroutine
    except BaseException as error:  # the action's own failure is its outcome
        _finish(job, None, error)
    else:
        _finish(job, value, None)


def _start(coroutine, job):
    task = loop.create_task(_run(coroutine, job))
    _tasks.add(task)
    task.add_done_callback(_tasks.discard)


def submit(coroutine, job):
    loop.call_soon_threadsafe(_start, coroutine, job)


def serve(intake_fd, intake):
    asyncio.set_event_loop(loop)
    loop.add_reader(intake_fd, intake)
    loop.run_forever()


def report(action, error):
    try:
        text = "".join(traceback.format_exception(error))
        sys.stderr.write(f"trelvon-worker: action {action} failed:\n{text}")
        sys.stderr.flush()
    except BaseException:
        pass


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
  std::string action;  // "module.action" (or the bare name), for the traceback report
};

namespace {

using JobState = Runtime::Job::State;

std::string encoded_envelope(std::uint64_t delivery_id, const std::string& metadata,
                             const pv::ActionOutcome& outcome, std::uint64_t start_ns) {
  msg::ActionResult result;
  result.set_worker_start_ns(start_ns);
  result.set_worker_end_ns(wall_clock_ns());
  result.set_metadata(metadata);
  outcome.SerializeToString(result.mutable_payload());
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

// Encodes the result and sends it; an envelope larger than a message may be fails this call
// alone, with the result's size in the message.
void answer(const JobState& job, const pv::ActionOutcome& outcome) {
  const auto& metadata = job.dispatch.metadata();
  std::string envelope = encoded_envelope(job.delivery_id, metadata, outcome, job.start_ns);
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
  std::vector<std::pair<std::string, PyObject*>> modules;  // configured order; strong refs
  // "module\0name" and "\0name" of every `async def` function the user modules defined at start.
  std::unordered_set<std::string> async_names;
  PyObject* iscoroutinefunction = nullptr;
  PyObject* submit = nullptr;  // from another thread
  PyObject* start = nullptr;   // on the loop thread
  PyObject* report = nullptr;
  PyObject* empty_tuple = nullptr;

  // Dispatches of `async def` actions on their way to the loop thread.
  int intake_fd = -1;  // an eventfd the loop watches
  std::mutex intake_mutex;
  std::vector<std::unique_ptr<JobState>> intake;

  // Under the lock. The action's function (new reference), or null with ActionNotFoundError
  // set.
  PyObject* resolve(const std::string& module_name, const std::string& action_name);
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

namespace {

// Lookup of a name in one module's namespace: the callable object (new reference), null
// without an error when absent, null with an error when the lookup itself failed.
PyObject* callable_in(PyObject* module, const std::string& name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  Ref key =
      Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!key) return nullptr;
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (found == nullptr || !PyCallable_Check(found)) return nullptr;
  Py_INCREF(found);
  return found;
}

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

PyObject* Runtime::State::resolve(const std::string& module_name, const std::string& action_name) {
  if (!module_name.empty()) {
    for (const auto& [name, module] : modules) {
      if (name != module_name) continue;
      PyObject* fn = callable_in(module, action_name);
      if (fn == nullptr && !PyErr_Occurred()) {
        PyErr_Format(support.action_not_found_error, "action %s.%s not found", module_name.c_str(),
                     action_name.c_str());
      }
      return fn;
    }
    PyErr_Format(support.action_not_found_error,
                 "action %s.%s not found: module %s is not one of the worker's user modules",
                 module_name.c_str(), action_name.c_str(), module_name.c_str());
    return nullptr;
  }
  Ref match;
  std::vector<std::string> found_in;
  std::vector<std::string> searched;
  for (const auto& [name, module] : modules) {
    searched.push_back(name);
    Ref fn = Ref::steal(callable_in(module, action_name));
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
    PyErr_Format(support.action_not_found_error, "action %s not found in the user modules (%s)",
                 action_name.c_str(), joined_names(searched).c_str());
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
  Ref name = Ref::steal(
      PyUnicode_FromStringAndSize(action.data(), static_cast<Py_ssize_t>(action.size())));
  if (name) {
    Ref ignored =
        Ref::steal(PyObject_CallFunctionObjArgs(report, name.get(), error.get(), nullptr));
  }
  PyErr_Clear();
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
  Ref kwargs = Ref::steal(arguments_of(*job));
  if (!kwargs) return raised(action);
  Ref is_async = Ref::steal(PyObject_CallOneArg(iscoroutinefunction, fn.get()));
  const int async_action = is_async ? PyObject_IsTrue(is_async.get()) : -1;
  if (async_action < 0) return raised(action);
  if (async_action == 0) {
    Ref value = Ref::steal(PyObject_Call(fn.get(), empty_tuple, kwargs.get()));
    return value ? returned(value.get(), action) : raised(action);
  }
  Ref coroutine = Ref::steal(PyObject_Call(fn.get(), empty_tuple, kwargs.get()));
  if (!coroutine) return raised(action);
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
  ThreadState() {
    gil_ = PyGILState_Ensure();
    state_ = PyEval_SaveThread();
  }
  ~ThreadState() {
    PyEval_RestoreThread(state_);
    PyGILState_Release(gil_);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  void acquire() { PyEval_RestoreThread(state_); }
  void release() { state_ = PyEval_SaveThread(); }

 private:
  PyGILState_STATE gil_;
  PyThreadState* state_ = nullptr;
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

// The pending Python error's traceback on stderr, and its one-line form for StartError.
std::string take_start_error(const std::string& what) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = what;
  if (value != nullptr) {
    Ref shown = Ref::steal(PyObject_Str(value));
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    if (shown && name) {
      text += ": " + detail::valid_utf8(name.get()) + ": " + detail::valid_utf8(shown.get());
    }
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  PyErr_Print();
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
    if (!PyUnicode_Check(key) || !PyCallable_Check(value)) continue;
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

tl::expected<std::unique_ptr<Runtime>, StartError> Runtime::start(
    const std::vector<std::string>& user_modules) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // SIGTERM and SIGINT belong to the program
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetString(&config, &config.program_name, L"trelvon-worker");
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    return tl::unexpected(StartError{status.err_msg ? status.err_msg : "initialization failed"});
  }

  auto state = std::make_unique<State>();
  state->intake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->intake_fd < 0) return tl::unexpected(StartError{"eventfd failed"});

  // The support module and the loop thread hold the runtime's state for the process's life.
  Ref module = Ref::steal(PyModule_New("trelvon_worker"));
  if (!module) return tl::unexpected(StartError{take_start_error("the support module")});
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  Ref self = Ref::steal(PyCapsule_New(state.get(), "trelvon.worker.state", nullptr));
  Ref finish = Ref::steal(PyCFunction_New(&finish_method, nullptr));
  Ref intake = self ? Ref::steal(PyCFunction_New(&intake_method, self.get())) : Ref();
  if (!finish || !intake || PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(dict, "_finish", finish.get()) < 0) {
    return tl::unexpected(StartError{take_start_error("the support module")});
  }
  Ref ran = Ref::steal(PyRun_String(support_source, Py_file_input, dict, dict));
  if (!ran) return tl::unexpected(StartError{take_start_error("the support module")});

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
  state->iscoroutinefunction = support_attribute(dict, "iscoroutinefunction");
  state->submit = support_attribute(dict, "submit");
  state->start = support_attribute(dict, "_start");
  state->report = support_attribute(dict, "report");
  state->empty_tuple = PyTuple_New(0);
  Ref serve = Ref::steal(support_attribute(dict, "serve"));
  Ref intake_fd = Ref::steal(PyLong_FromLong(state->intake_fd));
  if (!intake_fd) return tl::unexpected(StartError{take_start_error("the support module")});

  for (const auto& name : user_modules) {
    PyObject* imported = PyImport_ImportModule(name.c_str());
    if (imported == nullptr) {
      return tl::unexpected(
          StartError{take_start_error(fmt::format("the user module {} cannot be imported", name))});
    }
    state->modules.emplace_back(name, imported);
  }
  for (const auto& [name, imported] : state->modules) {
    if (!collect_async_names(*state, name, imported)) {
      return tl::unexpected(
          StartError{take_start_error(fmt::format("the actions of the user module {}", name))});
    }
  }

  // The loop runs on a thread of its own, which holds the lock except while the loop waits.
  auto loop = task_kit::spawn_detached(
      {"python loop", python_stack_size},
      [serve = serve.release(), fd = intake_fd.release(), intake = intake.release()] {
        ThreadState& thread = this_thread_state();
        thread.acquire();
        Ref done = Ref::steal(PyObject_CallFunctionObjArgs(serve, fd, intake, nullptr));
        if (!done) {
          std::fprintf(stderr, "trelvon-worker: the asyncio loop of async actions ended:\n");
          PyErr_Print();
        }
        thread.release();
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
    job->action = action_label(job->dispatch);
    State& s = *state_;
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
      thread.release();
    }
    if (outcome) answer(*state, *outcome);
  } catch (const std::exception& e) {
    if (state) refuse(Job(std::move(state)), "RuntimeError", e.what());
  }
}

void Runtime::flush_output() noexcept {
  const PyGILState_STATE gil = PyGILState_Ensure();
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed) PyErr_Clear();
  }
  PyGILState_Release(gil);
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
