/*
 * Translates Python objects into protobuf value messages and back through the CPython C API.
 * encode_value chooses the message kind by testing the object's type, and the helpers for
 * containers and models call it again on their elements with a larger depth. decode_value walks a
 * message in the same recursive way and builds new objects from it. A conversion that fails
 * returns false or null with the Python error left set, so callers stop at once and pass it up.
 * Output messages are filled in place as the walk goes, so after a failed encode the message may
 * hold part of the value.
 */
#include "values.hpp"

#include "py_ref.hpp"

#include <cstdint>
#include <string_view>

namespace trelvon::action_worker_python::detail {

namespace pv = trelvon::python_value;

namespace {

// Sets ResultEncodingError with a message built like PyUnicode_FromFormat.
template <typename... Args>
bool fail_encoding(const Support& support, const char* format, Args... args) {
  // If formatting itself fails, for example because a repr raises, that exception stays set
  // instead. The result is false either way, so callers can return this call directly.
  Ref text = Ref::steal(PyUnicode_FromFormat(format, args...));
  if (text) PyErr_SetObject(support.result_encoding_error, text.get());
  return false;
}

// The UTF-8 form of a str, or false with the Python error set.
bool utf8_of(PyObject* text, std::string_view& out) {
  Py_ssize_t size = 0;
  // The bytes belong to the str object, which caches them, so the view is valid only while that
  // object is alive. The explicit size keeps text with embedded NUL characters whole.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// Consulted after utf8_of fails, to tell text that has no UTF-8 form (a lone surrogate) from other
// failures such as running out of memory. The first becomes ResultEncodingError, the others are
// passed on unchanged.
bool unicode_encode_error_pending() {
  return PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) != 0;
}

// hasattr(obj, name): true, false, or an error set (-1) for anything but AttributeError.
int has_attribute(PyObject* obj, PyObject* name) {
  // A property or `__getattr__` may run here and raise anything, which is why callers have to
  // handle -1 apart from 0.
  Ref found = Ref::steal(PyObject_GetAttr(obj, name));
  if (found) return 1;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

// `for key, item in pairs` into dict entries at `depth`.
bool encode_entries(const Support& support, PyObject* pairs, pv::DictValue* out, int depth) {
  Ref iterator = Ref::steal(PyObject_GetIter(pairs));
  if (!iterator) return false;
  while (Ref pair = Ref::steal(PyIter_Next(iterator.get()))) {
    // Accepts a pair of any iterable type; a list or tuple is used as it is, without a copy.
    Ref sequence = Ref::steal(PySequence_Fast(pair.get(), "cannot unpack a dict entry"));
    if (!sequence) return false;
    if (PySequence_Fast_GET_SIZE(sequence.get()) != 2) {
      PyErr_SetString(PyExc_ValueError, "a dict entry does not unpack into a key and a value");
      return false;
    }
    PyObject* key = PySequence_Fast_GET_ITEM(sequence.get(), 0);
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), 1);
    if (!PyUnicode_Check(key)) {
      return fail_encoding(support, "dict key %R is not a string", key);
    }
    std::string_view key_text;
    if (!utf8_of(key, key_text)) {
      if (!unicode_encode_error_pending()) return false;
      // The old error has to go first, because formatting the key with %R runs Python code, which
      // must not start with an exception pending.
      PyErr_Clear();
      return fail_encoding(support, "dict key %R is not valid UTF-8", key);
    }
    auto* entry = out->add_entries();
    entry->set_key(key_text.data(), key_text.size());
    if (!encode_value(support, item, entry->mutable_value(), depth)) return false;
  }
  // PyIter_Next returns null both at the end and on an error, so only the error indicator tells a
  // finished loop from a broken one.
  return !PyErr_Occurred();
}

bool encode_dict(const Support& support, PyObject* dict, pv::DictValue* out, int depth) {
  // A dict subclass may override `items`, so it is asked for its pairs; only an exact dict is read
  // directly from its storage.
  if (!PyDict_CheckExact(dict)) {
    Ref pairs = Ref::steal(PyObject_CallMethodNoArgs(dict, support.items));
    return pairs && encode_entries(support, pairs.get(), out, depth);
  }
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t position = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_item = nullptr;
  while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_item)) {
    // The item's own code (a model_dump) may change the dict while it is encoded.
    Ref key = Ref::borrow(borrowed_key);
    Ref item = Ref::borrow(borrowed_item);
    if (!PyUnicode_Check(key.get())) {
      return fail_encoding(support, "dict key %R is not a string", key.get());
    }
    std::string_view key_text;
    if (!utf8_of(key.get(), key_text)) {
      if (!unicode_encode_error_pending()) return false;
      PyErr_Clear();
      return fail_encoding(support, "dict key %R is not valid UTF-8", key.get());
    }
    auto* entry = out->add_entries();
    entry->set_key(key_text.data(), key_text.size());
    if (!encode_value(support, item.get(), entry->mutable_value(), depth)) return false;
    // PyDict_Next must not continue over a dict that has been resized, so the count is compared
    // after each item, before the next step. It ends in the same RuntimeError that a Python loop
    // over the dict would raise.
    if (PyDict_GET_SIZE(dict) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  return true;
}

bool encode_sequence(const Support& support, PyObject* sequence,
                     google::protobuf::RepeatedPtrField<pv::Value>* items, int depth) {
  // Subclasses, named tuples among them, take the iterator path below, so an `__iter__` of their
  // own is respected.
  if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
    const bool list = PyList_CheckExact(sequence);
    for (Py_ssize_t i = 0;; ++i) {
      // The size is read again on each round because encoding an item can run Python code that
      // changes the list. If a list of 3 is cut to 1 while item 0 is encoded, the loop ends at i =
      // 1 instead of reading past the end.
      const Py_ssize_t size = list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
      if (i >= size) break;
      Ref item = Ref::borrow(list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
      if (!encode_value(support, item.get(), items->Add(), depth)) return false;
    }
    return true;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(sequence));
  if (!iterator) return false;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!encode_value(support, item.get(), items->Add(), depth)) return false;
  }
  return !PyErr_Occurred();
}

// A string attribute of the object's type (__module__, __qualname__).
bool type_text(PyObject* obj, PyObject* name, std::string& out) {
  // Looked up on the type, not the instance, so an instance attribute of the same name has no
  // effect.
  Ref value = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), name));
  if (!value) return false;
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "the type's %U is not a string", name);
    return false;
  }
  std::string_view text;
  if (!utf8_of(value.get(), text)) return false;
  out.assign(text);
  return true;
}

// Writes the class's module and qualified name beside its fields, which is what model_class later
// uses to find the class again. For a dataclass, asdict has already turned nested dataclasses into
// dicts, so those carry no class name of their own.
bool encode_model(const Support& support, PyObject* obj, bool has_model_dump,
                  pv::BaseModelValue* out, int depth) {
  Ref data = has_model_dump ? Ref::steal(PyObject_CallMethodNoArgs(obj, support.model_dump))
                            : Ref::steal(PyObject_CallOneArg(support.asdict, obj));
  if (!data) return false;
  if (!type_text(obj, support.module, *out->mutable_module())) return false;
  if (!type_text(obj, support.qualname, *out->mutable_name())) return false;
  auto* entries = out->mutable_data();
  Ref pairs = Ref::steal(PyObject_CallMethodNoArgs(data.get(), support.items));
  // Fields count two levels below the model, against one for list, tuple and dict elements, since
  // the dict message sits inside the model message. A model at depth 47 can hold plain fields at
  // 49, while at depth 48 its first field is refused.
  return pairs && encode_entries(support, pairs.get(), entries, depth + 2);
}

// str(obj), or null with the error set.
Ref text_of(PyObject* obj) {
  return Ref::steal(PyObject_Str(obj));
}

}  // namespace

std::string valid_utf8(PyObject* text) {
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

bool encode_value(const Support& support, PyObject* obj, pv::Value* out, int depth) {
  // This also ends the recursion for a container that holds itself. The outermost value has depth
  // 0, so an integer inside 49 nested lists is at depth 49 and passes, while inside 50 lists it is
  // refused.
  if (depth > max_value_depth) return fail_encoding(support, "value nests too deeply");
  if (obj == Py_None) {
    out->mutable_primitive_value()->set_null_value(pv::NULL_VALUE);
    return true;
  }
  // Must come before the integer test: bool is a subclass of int, so True would otherwise be
  // encoded as the integer 1.
  if (PyBool_Check(obj)) {
    out->mutable_primitive_value()->set_bool_value(obj == Py_True);
    return true;
  }
  if (PyLong_Check(obj)) {
    int overflow = 0;
    // Out of range is reported through `overflow` and sets no Python error: 9223372036854775807
    // fits, and one more sets it to 1.
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) {
      Ref shown = Ref::steal(PyObject_Format(obj, nullptr));
      // Writing a huge integer in decimal can fail too, because newer interpreters limit the
      // number of digits; that error is then the one reported.
      if (!shown) return false;
      return fail_encoding(support, "integer %U does not fit in 64 bits", shown.get());
    }
    // -1 is also a valid integer, so it means failure only together with a pending error.
    if (value == -1 && PyErr_Occurred()) return false;
    out->mutable_primitive_value()->set_int_value(static_cast<std::int64_t>(value));
    return true;
  }
  if (PyFloat_Check(obj)) {
    out->mutable_primitive_value()->set_double_value(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string_view text;
    if (!utf8_of(obj, text)) {
      if (!unicode_encode_error_pending()) return false;
      PyErr_Clear();
      return fail_encoding(support, "a string that is not valid UTF-8 cannot be encoded");
    }
    out->mutable_primitive_value()->set_string_value(text.data(), text.size());
    return true;
  }
  if (PyList_Check(obj)) {
    return encode_sequence(support, obj, out->mutable_list_value()->mutable_items(), depth + 1);
  }
  if (PyTuple_Check(obj)) {
    return encode_sequence(support, obj, out->mutable_tuple_value()->mutable_items(), depth + 1);
  }
  if (PyDict_Check(obj)) {
    return encode_dict(support, obj, out->mutable_dict_value(), depth + 1);
  }
  // Tested before the model checks, so an exception is sent as its type and message even if its
  // class is a dataclass or has a `model_dump`.
  if (PyExceptionInstance_Check(obj)) {
    encode_exception(support, obj, out->mutable_exception_value());
    return true;
  }
  const int has_model_dump = has_attribute(obj, support.model_dump);
  if (has_model_dump < 0) return false;
  // `model_dump` takes precedence; the dataclass question is asked only for objects without it.
  if (has_model_dump == 0) {
    Ref dataclass = Ref::steal(PyObject_CallOneArg(support.is_dataclass, obj));
    if (!dataclass) return false;
    const int truth = PyObject_IsTrue(dataclass.get());
    if (truth < 0) return false;
    if (truth == 0) {
      Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
      if (!name) return false;
      return fail_encoding(support, "a value of type %U cannot be encoded", name.get());
    }
  }
  return encode_model(support, obj, has_model_dump != 0, out->mutable_base_model_value(), depth);
}

void encode_exception(const Support& support, PyObject* error, pv::ExceptionValue* out) {
  // The caller's pending exception (if any) survives whatever the calls below raise.
  PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_traceback = nullptr;
  // Besides keeping the caller's exception, this leaves the error indicator empty, which the
  // Python calls below need in order to run properly.
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);

  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(error)));
  if (!type_name) PyErr_Clear();
  std::string shown_type = type_name ? valid_utf8(type_name.get()) : std::string("Exception");

  std::string type_id = shown_type;
  if (Ref given = Ref::steal(PyObject_GetAttr(error, support.type_id))) {
    const int truth = PyObject_IsTrue(given.get());
    // A false `type_id`, such as None, keeps the type name, and one that is not a string is
    // converted: 404 becomes "404".
    if (truth > 0) {
      if (Ref text = text_of(given.get())) type_id = valid_utf8(text.get());
    }
  }
  // Covers each way the block above can fail: a missing attribute, a failing truth test or a
  // failing str().
  PyErr_Clear();
  out->set_type_id(std::move(type_id));

  std::string details;
  if (Ref text = text_of(error)) {
    details = valid_utf8(text.get());
  } else {
    PyErr_Clear();
    details = "<" + shown_type + " message that cannot be shown>";
  }
  out->mutable_details()->mutable_primitive_value()->set_string_value(std::move(details));
  PyErr_Restore(saved_type, saved_value, saved_traceback);
}

namespace {

Ref decode_dict(const Support& support, const pv::DictValue& dict) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return out;
  for (const auto& entry : dict.entries()) {
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(entry.key().data(),
                                                     static_cast<Py_ssize_t>(entry.key().size())));
    if (!key) return Ref();
    Ref item = Ref::steal(decode_value(support, entry.value()));
    // PyDict_SetItem takes its own references, so key and item are still released here. When a key
    // occurs twice, the later entry wins.
    if (!item || PyDict_SetItem(out.get(), key.get(), item.get()) < 0) return Ref();
  }
  return out;
}

// The class a model value names, when it is loaded and is a model class; else None-like null
// without an error.
Ref model_class(const Support& support, const pv::BaseModelValue& model) {
  Ref module_name = Ref::steal(PyUnicode_FromStringAndSize(
      model.module().data(), static_cast<Py_ssize_t>(model.module().size())));
  if (!module_name) return Ref();
  // Looks only among modules already imported, so a message cannot cause an import.
  Ref module = Ref::steal(PyImport_GetModule(module_name.get()));
  if (!module) return Ref();
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(model.name().data(),
                                                    static_cast<Py_ssize_t>(model.name().size())));
  if (!name) return Ref();
  // The whole name is used as one attribute, so a nested class named `Outer.Inner` is normally not
  // found and its value stays a dict. A missing name leaves AttributeError set, which decode_value
  // clears before it falls back.
  Ref cls = Ref::steal(PyObject_GetAttr(module.get(), name.get()));
  if (!cls || !PyType_Check(cls.get())) return Ref();
  const int validate = has_attribute(cls.get(), support.model_validate);
  if (validate > 0) return cls;
  if (validate < 0) return Ref();
  Ref dataclass = Ref::steal(PyObject_CallOneArg(support.is_dataclass, cls.get()));
  if (dataclass && PyObject_IsTrue(dataclass.get()) > 0) return cls;
  return Ref();
}

}  // namespace

PyObject* decode_value(const Support& support, const pv::Value& value) {
  switch (value.kind_case()) {
    case pv::Value::kPrimitiveValue: {
      const auto& p = value.primitive_value();
      switch (p.kind_case()) {
        case pv::PrimitiveValue::kStringValue:
          return PyUnicode_FromStringAndSize(p.string_value().data(),
                                             static_cast<Py_ssize_t>(p.string_value().size()));
        case pv::PrimitiveValue::kDoubleValue:
          return PyFloat_FromDouble(p.double_value());
        case pv::PrimitiveValue::kIntValue:
          return PyLong_FromLongLong(p.int_value());
        case pv::PrimitiveValue::kBoolValue:
          return PyBool_FromLong(p.bool_value() ? 1 : 0);
        // An unset primitive decodes to None, just like an explicit null.
        case pv::PrimitiveValue::kNullValue:
        case pv::PrimitiveValue::KIND_NOT_SET:
          break;
      }
      Py_RETURN_NONE;
    }
    case pv::Value::kListValue: {
      const auto& items = value.list_value().items();
      Ref out = Ref::steal(PyList_New(items.size()));
      if (!out) return nullptr;
      for (int i = 0; i < items.size(); ++i) {
        PyObject* item = decode_value(support, items[i]);
        if (item == nullptr) return nullptr;
        // Takes over the reference to the item, so it is not released here. On an early return the
        // remaining slots are still null, which the list's own cleanup allows.
        PyList_SET_ITEM(out.get(), i, item);
      }
      return out.release();
    }
    case pv::Value::kTupleValue: {
      const auto& items = value.tuple_value().items();
      Ref out = Ref::steal(PyTuple_New(items.size()));
      if (!out) return nullptr;
      for (int i = 0; i < items.size(); ++i) {
        PyObject* item = decode_value(support, items[i]);
        if (item == nullptr) return nullptr;
        PyTuple_SET_ITEM(out.get(), i, item);
      }
      return out.release();
    }
    case pv::Value::kDictValue:
      return decode_dict(support, value.dict_value()).release();
    case pv::Value::kBaseModelValue: {
      const auto& model = value.base_model_value();
      Ref data = decode_dict(support, model.data());
      if (!data) return nullptr;
      Ref cls = model_class(support, model);
      if (!cls) {
        PyErr_Clear();
        return data.release();
      }
      // Once the class is found there is no fallback to the dict: an error from validation or from
      // the constructor goes to the caller.
      if (has_attribute(cls.get(), support.model_validate) > 0) {
        return PyObject_CallMethodOneArg(cls.get(), support.model_validate, data.get());
      }
      Ref no_args = Ref::steal(PyTuple_New(0));
      if (!no_args) return nullptr;
      // The data dict becomes keyword arguments, so {"x": 1} calls `cls(x=1)`, and a key the
      // constructor does not accept raises TypeError.
      return PyObject_Call(cls.get(), no_args.get(), data.get());
    }
    case pv::Value::kExceptionValue: {
      const auto& exception = value.exception_value();
      Ref details = exception.has_details() ? Ref::steal(decode_value(support, exception.details()))
                                            : Ref::borrow(Py_None);
      if (!details) return nullptr;
      // The result is a plain Exception whatever type was sent; the original type name is kept in
      // its `type_id` attribute. encode_exception reads that attribute first, so the name survives
      // if the error is encoded again.
      Ref error = Ref::steal(PyObject_CallOneArg(PyExc_Exception, details.get()));
      if (!error) return nullptr;
      Ref type_id = Ref::steal(PyUnicode_FromStringAndSize(
          exception.type_id().data(), static_cast<Py_ssize_t>(exception.type_id().size())));
      if (!type_id || PyObject_SetAttr(error.get(), support.type_id, type_id.get()) < 0) {
        return nullptr;
      }
      return error.release();
    }
    case pv::Value::KIND_NOT_SET:
      break;
  }
  Py_RETURN_NONE;
}

}  // namespace trelvon::action_worker_python::detail
