// Conversion between Python objects and the `trelvon.python_value` messages. Every function
// here is called with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <trelvon/proto/python_value.pb.h>

#include <string>

namespace trelvon::action_worker_python::detail {

// Protobuf readers accept 100 message levels; a list or dict element costs two.
inline constexpr int max_value_depth = 49;

// Objects of the support module that the conversions use (strong references, never released).
struct Support {
  PyObject* action_not_found_error = nullptr;
  PyObject* action_arguments_error = nullptr;
  PyObject* result_encoding_error = nullptr;
  PyObject* is_dataclass = nullptr;  // dataclasses.is_dataclass
  PyObject* asdict = nullptr;        // dataclasses.asdict
  PyObject* model_dump = nullptr;    // the interned names below
  PyObject* model_validate = nullptr;
  PyObject* items = nullptr;
  PyObject* type_id = nullptr;
  PyObject* module = nullptr;
  PyObject* qualname = nullptr;
  PyObject* wrapped = nullptr;  // "__wrapped__"
};

// Encodes `obj` into the empty `out`. False with a Python exception set: `ResultEncodingError`
// for a value that cannot travel (its message says why), or whatever the value's own code
// raised (a `model_dump`, a dataclass copy).
[[nodiscard]] bool encode_value(const Support& support, PyObject* obj, python_value::Value* out,
                                int depth = 0);

// The exception's type name (or its `type_id` attribute) and message; never fails: a message
// that cannot be shown is replaced by "<{type} message that cannot be shown>", and what UTF-8
// cannot carry is written as backslash escapes. Any Python exception set on entry is kept.
void encode_exception(const Support& support, PyObject* error, python_value::ExceptionValue* out);

// The object a value stands for (a new reference), or null with a Python exception set. A
// model value becomes an instance of its class only when the class is already loaded (nothing
// is imported) and is a dataclass or has `model_validate`; otherwise it stays its data dict.
[[nodiscard]] PyObject* decode_value(const Support& support, const python_value::Value& value);

// `text` with what UTF-8 cannot carry written as backslash escapes.
[[nodiscard]] std::string valid_utf8(PyObject* text);

}  // namespace trelvon::action_worker_python::detail
