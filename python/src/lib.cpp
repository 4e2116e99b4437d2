// The extension module quorvex._native, built against the stable ABI.
//
// Every callable converts its arguments with the interpreter lock held,
// releases the lock for the core work, takes it back to build the result or
// raise, and turns each core failure into InputError, ModelError or
// AnalysisError by its code.
#include <Python.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "batch/batch.hpp"
#include "dezu7/models.hpp"
#include "evidence_quality/maps.hpp"
#include "evidence_quality/spatial.hpp"
#include "general/hashing.hpp"
#include "heap.hpp"
#include "general/input.hpp"
#include "json.hpp"
#include "media/error.hpp"
#include "media/mod.hpp"
#include "media/search/search.hpp"
#include "model_config.hpp"
#include "paths.hpp"
#include "run/run.hpp"
#include "threads.hpp"

namespace {

namespace fs = std::filesystem;
using quorvex::Error;
using quorvex::media::MediaError;

constexpr std::size_t kMaxEncodedInput = 67108864;  // 64 MiB
constexpr const char* kDeprecatedUntil = "0.4.0";

// ---------------------------------------------------------------------------
// Small helpers over the C API

// Set while this thread takes the interpreter lock back. An interpreter that
// is finalizing ends the thread there (the C library unwinds its stack), and
// the unwind then passes the frames above with the lock not held: the
// references they own are left to the ending process.
thread_local bool regaining_lock = false;

// Takes the interpreter lock back on this thread (PyEval_RestoreThread).
void regain_lock(PyThreadState* state) {
  regaining_lock = true;
  PyEval_RestoreThread(state);
  regaining_lock = false;
}

// Owned reference; releases on scope exit.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() {
    if (!regaining_lock) Py_XDECREF(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// An exception taken off the interpreter to be raised later (or dropped,
// with the interpreter lock held, when it goes out of scope).
struct SavedError {
  Ref type, value, trace;

  // Takes the pending exception, replacing any held one.
  void fetch() {
    PyObject *t = nullptr, *v = nullptr, *b = nullptr;
    PyErr_Fetch(&t, &v, &b);
    type = Ref(t);
    value = Ref(v);
    trace = Ref(b);
  }
  explicit operator bool() const { return static_cast<bool>(type); }
  // Makes it the pending exception again; returns nullptr.
  PyObject* raise() {
    PyErr_Restore(type.release(), value.release(), trace.release());
    return nullptr;
  }
};

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

std::string type_name(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "object";
}

// Re-raises the pending exception with its message prefixed by the parameter
// name. A text that cannot be encoded (a lone surrogate, as os.fsdecode makes
// of bytes that are not UTF-8) becomes a ValueError: the codec's own error
// types take no plain message.
void prefix_pending(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  Ref t(type), v(value), b(tb);
  Ref msg(value ? PyObject_Str(value) : PyUnicode_FromString(""));
  if (!msg) {
    PyErr_Clear();
    msg = Ref(PyUnicode_FromString(""));
  }
  PyObject* raised = PyErr_GivenExceptionMatches(type, PyExc_UnicodeError) ? PyExc_ValueError : type;
  PyErr_Format(raised, "argument '%s': %U", param, msg.get());
}

PyObject* type_error(const char* param, std::string_view what) {
  std::string m = fmt::format("argument '{}': {}", param, what);
  PyErr_SetString(PyExc_TypeError, m.c_str());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Exception types: created once from their dotted names and kept for the
// life of the process.

PyObject* quorvex_error_cell = nullptr;
PyObject* input_error_cell = nullptr;
PyObject* model_error_cell = nullptr;
PyObject* analysis_error_cell = nullptr;
PyObject* internal_error_cell = nullptr;

PyObject* quorvex_error_type() {
  if (quorvex_error_cell == nullptr)
    quorvex_error_cell = PyErr_NewExceptionWithDoc(
        "quorvex.QuorvexError", "Stable Quorvex error carrying a machine-readable code.", PyExc_Exception, nullptr);
  return quorvex_error_cell;
}

PyObject* leaf_type(PyObject*& cell, const char* name, const char* doc) {
  if (cell == nullptr) {
    PyObject* base = quorvex_error_type();
    if (base == nullptr) return nullptr;
    cell = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  }
  return cell;
}

PyObject* input_error_type() {
  return leaf_type(input_error_cell, "quorvex.InputError", "Invalid media input or options.");
}
PyObject* model_error_type() {
  return leaf_type(model_error_cell, "quorvex.ModelError", "Model, runtime or inference unavailable.");
}
PyObject* analysis_error_type() {
  return leaf_type(analysis_error_cell, "quorvex.AnalysisError", "Analysis or persistence failure.");
}

// Broken invariants of the library are not core failures: they surface as
// an exception outside the Exception hierarchy.
PyObject* internal_error_type() {
  if (internal_error_cell == nullptr)
    internal_error_cell = PyErr_NewExceptionWithDoc(
        "quorvex._native.InternalError", "An internal fault of the native library.", PyExc_BaseException, nullptr);
  return internal_error_cell;
}

PyObject* class_for(std::string_view code) {
  if (code.find("unavailable") != std::string_view::npos || code.find("model") != std::string_view::npos ||
      code.find("runtime") != std::string_view::npos)
    return model_error_type();
  if (code.starts_with("invalid") || code == "request_too_large") return input_error_type();
  return analysis_error_type();
}

// Raises the error pair; always returns nullptr.
PyObject* raise(const MediaError& e) {
  PyObject* type = class_for(e.code);
  if (type == nullptr) return nullptr;
  Ref msg(text(e.message));
  if (!msg) return nullptr;
  Ref exc(PyObject_CallFunctionObjArgs(type, msg.get(), nullptr));
  if (!exc) return nullptr;
  Ref code(text(e.code));
  if (!code || PyObject_SetAttrString(exc.get(), "code", code.get()) < 0) PyErr_Clear();
  PyErr_SetObject(type, exc.get());
  return nullptr;
}

PyObject* raise(std::string code, const Error& e) { return raise(MediaError{std::move(code), e.to_string()}); }

PyObject* raise_internal(const std::string& what) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return nullptr;
  PyErr_SetString(type, what.c_str());
  return nullptr;
}

// Runs core work with the interpreter lock released. A C++ exception that
// escapes the work is an internal fault (or, for an allocation failure, the
// host's MemoryError); the function then returns false with it raised. The
// saved thread state is kept in `state` so that the work can take the
// interpreter lock back briefly (regain_lock(state), then
// state = PyEval_SaveThread()).
template <class F>
bool released_with_state(PyThreadState*& state, F&& work) {
  enum class Fault { None, Memory, Internal } fault = Fault::None;
  std::string what;
  // The first core call settles the data-parallel pool's threads, holding
  // the interpreter lock: the host's Python threads, which start only with
  // it, then take none of the threads the pool counted before it has them.
  quorvex::threads::prepare();
  state = PyEval_SaveThread();
  try {
    work();
  } catch (const quorvex::threads::ForcedUnwind&) {
    // The interpreter ends this thread (it is finalizing): the unwind must
    // go on to the thread's start.
    throw;
  } catch (const std::bad_alloc&) {
    fault = Fault::Memory;
  } catch (const std::exception& e) {
    fault = Fault::Internal;
    what = e.what();
  } catch (...) {
    fault = Fault::Internal;
    what = "unknown fault";
  }
  regain_lock(state);
  state = nullptr;
  if (fault == Fault::Memory) {
    PyErr_NoMemory();
    return false;
  }
  if (fault == Fault::Internal) {
    raise_internal(what);
    return false;
  }
  return true;
}

// As `released_with_state`, for work that never needs the interpreter lock.
template <class F>
bool released(F&& work) {
  PyThreadState* state = nullptr;
  return released_with_state(state, std::forward<F>(work));
}

// Wraps a callable body so that no C++ exception reaches the interpreter.
template <class F>
PyObject* guarded(F&& body) {
  // What the calling thread needs to report a failure is had first; without
  // it the call fails here rather than ending the process later.
  if (!quorvex::threads::ready_this_thread()) return PyErr_NoMemory();
  try {
    return body();
  } catch (const quorvex::threads::ForcedUnwind&) {
    // A thread that the interpreter ends while it finalizes, on its way
    // back into the interpreter: the unwind goes on to the thread's start.
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  } catch (...) {
    return raise_internal("unknown fault");
  }
}

// ---------------------------------------------------------------------------
// Argument binding, worded like CPython's own argument errors.

struct Params {
  const char* fname;
  std::vector<const char*> names;
  std::size_t positional;  // parameters before '*'
  std::size_t required;    // the first `required` parameters have no default
};

bool key_equals(PyObject* key, const char* name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Binds positional values and (name, value) keyword pairs to the parameter
// slots. With `extra` set, unknown keywords are collected there instead of
// being refused.
bool bind_params(const Params& p, PyObject* const* pos, std::size_t npos, const std::vector<std::pair<PyObject*, PyObject*>>& kw,
          std::vector<PyObject*>& out, PyObject* extra = nullptr) {
  const std::size_t total = p.names.size();
  out.assign(total, nullptr);
  if (extra == nullptr && npos + kw.size() > total) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu %sargument%s (%zu given)", p.fname, total,
                 npos == 0 ? "keyword " : "", total == 1 ? "" : "s", npos + kw.size());
    return false;
  }
  if (npos > p.positional) {
    if (p.positional == 0)
      PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", p.fname);
    else
      PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zu given)", p.fname,
                   p.required < p.positional ? "at most" : "exactly", p.positional, p.positional == 1 ? "" : "s",
                   npos);
    return false;
  }
  for (std::size_t i = 0; i < npos; ++i) out[i] = pos[i];
  std::vector<bool> used(kw.size(), false);
  for (std::size_t k = 0; k < kw.size(); ++k) {
    for (std::size_t i = 0; i < total; ++i) {
      if (!key_equals(kw[k].first, p.names[i])) continue;
      if (i < npos) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", p.fname,
                     p.names[i], i + 1);
        return false;
      }
      out[i] = kw[k].second;
      used[k] = true;
      break;
    }
  }
  for (std::size_t k = 0; k < kw.size(); ++k) {
    if (used[k]) continue;
    if (extra != nullptr) {
      if (PyDict_SetItem(extra, kw[k].first, kw[k].second) < 0) return false;
      continue;
    }
    PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", kw[k].first, p.fname);
    return false;
  }
  for (std::size_t i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", p.fname, p.names[i], i + 1);
      return false;
    }
  }
  return true;
}

bool bind_fast(const Params& p, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               std::vector<PyObject*>& out) {
  const auto npos = static_cast<std::size_t>(nargsf);
  std::vector<std::pair<PyObject*, PyObject*>> kw;
  if (kwnames != nullptr) {
    const Py_ssize_t n = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) kw.emplace_back(PyTuple_GetItem(kwnames, i), args[npos + static_cast<std::size_t>(i)]);
  }
  return bind_params(p, args, npos, kw, out);
}

bool bind_tuple(const Params& p, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out,
                PyObject* extra = nullptr) {
  const Py_ssize_t n = PyTuple_Size(args);
  std::vector<PyObject*> pos;
  for (Py_ssize_t i = 0; i < n; ++i) pos.push_back(PyTuple_GetItem(args, i));
  std::vector<std::pair<PyObject*, PyObject*>> kw;
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) kw.emplace_back(key, value);
  }
  return bind_params(p, pos.data(), pos.size(), kw, out, extra);
}

bool given(PyObject* o) { return o != nullptr && o != Py_None; }

// ---------------------------------------------------------------------------
// Argument conversions

// A path holding a NUL byte names another file at every system call (the
// text is cut at the NUL): refused as Python's own path functions do.
bool refuse_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

// The bytes of a path given as str: encoded with the file-system encoding
// and its error handler, as os.fsencode does, so that a name that is not
// UTF-8 (which os.fsdecode turns into lone surrogates) names its own file.
bool path_bytes(PyObject* s, const char* param, std::string& out) {
  Ref encoded(PyUnicode_EncodeFSDefault(s));
  if (!encoded) {
    prefix_pending(param);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &n) < 0) return false;
  out.assign(data, static_cast<std::size_t>(n));
  return refuse_nul(out);
}

// A str, or an object whose __fspath__ returns str; encoded with the
// file-system encoding. bytes are refused.
bool to_path(PyObject* o, const char* param, fs::path& out) {
  Ref s;
  if (PyUnicode_Check(o)) {
    s = Ref(Py_NewRef(o));
  } else if (PyBytes_Check(o)) {
    type_error(param, "expected str or os.PathLike object, not bytes");
    return false;
  } else {
    Ref method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__"));
    if (!method) {
      PyErr_Clear();
      type_error(param, fmt::format("expected str or os.PathLike object, not {}", type_name(o)));
      return false;
    }
    s = Ref(PyObject_CallMethod(o, "__fspath__", nullptr));
    if (!s) {
      prefix_pending(param);
      return false;
    }
    if (!PyUnicode_Check(s.get())) {
      type_error(param, fmt::format("expected {}.__fspath__() to return str, not {}", type_name(o), type_name(s.get())));
      return false;
    }
  }
  std::string text;
  if (!path_bytes(s.get(), param, text)) return false;
  out = fs::path(std::move(text));
  return true;
}

bool to_string(PyObject* o, const char* param, std::string& out) {
  if (!PyUnicode_Check(o)) {
    type_error(param, fmt::format("expected str, not {}", type_name(o)));
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) {
    prefix_pending(param);
    return false;
  }
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

// A str, or None (or omitted) where the default is None.
bool to_optional_string(PyObject* o, const char* param, std::optional<std::string>& out) {
  out.reset();
  if (!given(o)) return true;
  std::string s;
  if (!to_string(o, param, s)) return false;
  out = std::move(s);
  return true;
}

// Any sequence of str, each item converted by `convert`; a str itself and
// iterables that are not sequences are refused.
template <class F>
bool to_sequence(PyObject* o, const char* param, std::vector<std::string>& out, F&& convert) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    type_error(param, fmt::format("expected a sequence of str, not {}", type_name(o)));
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    prefix_pending(param);
    return false;
  }
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) {
      prefix_pending(param);
      return false;
    }
    std::string s;
    if (!convert(item.get(), param, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

bool to_strings(PyObject* o, const char* param, std::vector<std::string>& out) {
  return to_sequence(o, param, out, to_string);
}

// String parameters that name files: a str without NUL bytes (None where
// the default is None), encoded as a path.
bool to_path_text(PyObject* o, const char* param, std::string& out) {
  if (!PyUnicode_Check(o)) {
    type_error(param, fmt::format("expected str, not {}", type_name(o)));
    return false;
  }
  return path_bytes(o, param, out);
}

bool to_optional_path_text(PyObject* o, const char* param, std::optional<std::string>& out) {
  out.reset();
  if (!given(o)) return true;
  std::string s;
  if (!to_path_text(o, param, s)) return false;
  out = std::move(s);
  return true;
}

bool to_path_texts(PyObject* o, const char* param, std::vector<std::string>& out) {
  return to_sequence(o, param, out, to_path_text);
}

bool to_u64(PyObject* o, const char* param, std::uint64_t limit, std::uint64_t& out) {
  if (!PyLong_Check(o)) {
    type_error(param, fmt::format("expected int, not {}", type_name(o)));
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_pending(param);
    return false;
  }
  if (v > limit) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': int too large to convert", param);
    return false;
  }
  out = v;
  return true;
}

bool to_f32(PyObject* o, const char* param, float& out) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_pending(param);
    return false;
  }
  out = static_cast<float>(v);
  return true;
}

bool to_bool(PyObject* o, const char* param, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  type_error(param, fmt::format("expected bool, not {}", type_name(o)));
  return false;
}

// An image input handed to the core: owned bytes, or a path text.
struct MediaInput {
  std::variant<std::string, std::string> value;  // 0: Bytes, 1: Path
  bool is_bytes() const { return value.index() == 0; }
  const std::string& bytes() const { return std::get<0>(value); }
  const std::string& path() const { return std::get<1>(value); }
};

bool to_input(PyObject* o, const char* param, MediaInput& out) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
    if (static_cast<std::size_t>(n) > kMaxEncodedInput) {
      raise(MediaError{"request_too_large", "encoded input exceeds 64 MiB"});
      return false;
    }
    out.value.emplace<0>(data, static_cast<std::size_t>(n));
    return true;
  }
  if (PyUnicode_Check(o)) return path_bytes(o, param, out.value.emplace<1>());
  Ref method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__"));
  if (!method) {
    PyErr_Clear();
    type_error(param, fmt::format("expected bytes, str or os.PathLike object, not {}", type_name(o)));
    return false;
  }
  Ref r(PyObject_CallMethod(o, "__fspath__", nullptr));
  if (!r) return false;
  if (!PyUnicode_Check(r.get())) {
    type_error(param, fmt::format("expected {}.__fspath__() to return str, not {}", type_name(o), type_name(r.get())));
    return false;
  }
  return path_bytes(r.get(), param, out.value.emplace<1>());
}

// ---------------------------------------------------------------------------
// Result hand-off: records cross as compact JSON text read by json.loads.

PyObject* loads(std::string text_json) {
  Ref json(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  Ref s(text(text_json));
  std::string().swap(text_json);
  if (!s) return nullptr;
  // A large record (a batch's receipts carry every report) makes millions of
  // containers that can hold no cycle; the collector would walk them again
  // and again while they are made, so it pauses for the load.
  const int collecting = PyGC_Disable();
  PyObject* loaded = PyObject_CallMethod(json.get(), "loads", "O", s.get());
  if (collecting) PyGC_Enable();
  return loaded;
}

// Python objects made straight from a record: the very objects json.loads
// makes of the record's compact sorted text (members in key order, a later
// duplicate key replacing the earlier value, a non-finite number as None, the
// shortest round-trip float text read back as the same double). Keys are
// shared between objects as json.loads shares them. A string that is not
// strict UTF-8 answers nullptr with the error cleared: the caller then goes
// through the text, whose decoding replaces such bytes.
class DirectLoad {
 public:
  DirectLoad() = default;
  DirectLoad(const DirectLoad&) = delete;
  DirectLoad& operator=(const DirectLoad&) = delete;
  ~DirectLoad() {
    if (regaining_lock) return;
    for (auto& [key, object] : keys_) Py_DECREF(object);
  }

  PyObject* make(const quorvex::json::Value& v) {
    PyObject* made = value(v);
    if (made == nullptr) PyErr_Clear();
    return made;
  }

 private:
  PyObject* value(const quorvex::json::Value& v) {
    using quorvex::json::Kind;
    switch (v.kind()) {
      case Kind::Null: Py_INCREF(Py_None); return Py_None;
      case Kind::Bool: return PyBool_FromLong(v.as_bool() ? 1 : 0);
      case Kind::U64: return PyLong_FromUnsignedLongLong(v.as_u64());
      case Kind::I64: return PyLong_FromLongLong(v.as_i64());
      case Kind::F64:
        if (!std::isfinite(v.as_f64())) {
          Py_INCREF(Py_None);
          return Py_None;
        }
        return PyFloat_FromDouble(v.as_f64());
      case Kind::String: return strict(v.as_string());
      case Kind::Array: {
        const auto& elements = v.as_array();
        Ref list(PyList_New(static_cast<Py_ssize_t>(elements.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < elements.size(); ++i) {
          PyObject* e = value(elements[i]);
          if (e == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), e) != 0) return nullptr;
        }
        return list.release();
      }
      case Kind::Object: {
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (const quorvex::json::Member* m : quorvex::json::members_in_key_order(v.as_object())) {
          PyObject* k = key(m->key);
          if (k == nullptr) return nullptr;
          Ref e(value(m->value));
          if (!e || PyDict_SetItem(dict.get(), k, e.get()) != 0) return nullptr;
        }
        return dict.release();
      }
    }
    return nullptr;
  }

  static PyObject* strict(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  }

  // Borrowed: the table holds the reference.
  PyObject* key(const std::string& k) {
    if (auto it = keys_.find(k); it != keys_.end()) return it->second;
    PyObject* made = strict(k);
    if (made == nullptr) return nullptr;
    keys_.emplace(k, made);
    return made;
  }

  std::unordered_map<std::string, PyObject*> keys_;
};

// The batch's result list from its receipts' compact texts: equal to
// json.loads of each text. The texts are parsed a few at a time, side by side;
// each value is made into objects and dropped, with its text, before the next,
// so the native copy of the receipts shrinks as the list grows. Signal
// handlers run before each few: one that raises (Ctrl-C's KeyboardInterrupt)
// ends the making with its exception, and `signalled` is set.
PyObject* receipts_list(std::vector<std::string>& receipts, bool& signalled) {
  constexpr std::size_t kParsedAtOnce = 16;
  constexpr std::size_t kTrimEvery = 8;
  const int collecting = PyGC_Disable();
  Ref list(PyList_New(static_cast<Py_ssize_t>(receipts.size())));
  {
    DirectLoad direct;
    for (std::size_t start = 0; list && start < receipts.size(); start += kParsedAtOnce) {
      if (PyErr_CheckSignals() != 0) {
        signalled = true;
        list = Ref();
        break;
      }
      const std::size_t count = std::min(kParsedAtOnce, receipts.size() - start);
      auto parsed = quorvex::batch::parse_receipts(std::span(receipts).subspan(start, count));
      for (std::size_t k = 0; list && k < count; ++k) {
        const std::size_t i = start + k;
        PyObject* made = parsed[k] ? direct.make(*parsed[k]) : nullptr;
        parsed[k] = quorvex::json::Value();
        if (made == nullptr) {
          Ref json(PyImport_ImportModule("json"));
          Ref s(text(receipts[i]));
          made = json && s ? PyObject_CallMethod(json.get(), "loads", "O", s.get()) : nullptr;
        }
        std::string().swap(receipts[i]);
        // What the receipts freed goes back to the system as the objects grow:
        // the allocator would otherwise keep it beside them.
        if (i % kTrimEvery == kTrimEvery - 1) quorvex::heap::give_back_freed();
        if (made == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), made) != 0) list = Ref();
      }
    }
  }
  std::vector<std::string>().swap(receipts);
  if (collecting) PyGC_Enable();
  return list.release();
}

// A list of tile statistics made straight from its columns: the objects
// json.loads makes of its text (keys in byte order, a non-finite number as
// None). Keys, and the integers of the rectangles, are shared between the
// tiles, as immutable objects may be.
PyObject* tiles_list(const quorvex::evidence_quality::spatial::CaptureTileTable& table) {
  static constexpr const char* kKeys[] = {"contrast", "detail_energy", "mean_luminance", "pixels", "rect_px",
                                          "variance"};
  std::vector<Ref> keys;
  for (const char* k : kKeys) {
    keys.emplace_back(PyUnicode_InternFromString(k));
    if (!keys.back()) return nullptr;
  }
  std::vector<Ref> integers(std::size_t(std::max(table.width, table.height)) + 1);
  const auto integer = [&](std::uint64_t v) -> PyObject* {
    if (v >= integers.size()) return PyLong_FromUnsignedLongLong(v);
    Ref& cached = integers[std::size_t(v)];
    if (!cached) cached = Ref(PyLong_FromUnsignedLongLong(v));
    return cached ? Py_NewRef(cached.get()) : nullptr;
  };
  const auto number = [](double v) -> PyObject* { return std::isfinite(v) ? PyFloat_FromDouble(v) : Py_NewRef(Py_None); };
  Ref list(PyList_New(static_cast<Py_ssize_t>(table.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto tile = table.tile(i);
    Ref rect(PyList_New(4));
    if (!rect) return nullptr;
    for (Py_ssize_t k = 0; k < 4; ++k) {
      PyObject* v = integer(tile.rect_px[std::size_t(k)]);
      if (v == nullptr) return nullptr;
      PyList_SetItem(rect.get(), k, v);
    }
    Ref values[] = {Ref(number(tile.contrast)), Ref(number(tile.detail_energy)), Ref(number(tile.mean_luminance)),
                    Ref(integer(tile.pixels)), std::move(rect), Ref(number(tile.variance))};
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (!values[k] || PyDict_SetItem(dict.get(), keys[k].get(), values[k].get()) < 0) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

// Puts `made` (a new reference, consumed) at `path` below `root`; a path that
// leads nowhere drops it, as the record's text leaves it out.
bool place(PyObject* root, const std::vector<std::string>& path, PyObject* made) {
  Ref owned(made);
  PyObject* here = root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& step = path[i];
    const bool last = i + 1 == path.size();
    if (PyDict_Check(here)) {
      if (last) return PyDict_SetItemString(here, step.c_str(), owned.get()) == 0;
      here = PyDict_GetItemString(here, step.c_str());
    } else if (PyList_Check(here)) {
      const Py_ssize_t at = static_cast<Py_ssize_t>(std::strtoull(step.c_str(), nullptr, 10));
      if (at >= PyList_Size(here)) return true;
      if (last) return PyList_SetItem(here, at, owned.release()) == 0;
      here = PyList_GetItem(here, at);
    } else {
      return true;
    }
    if (here == nullptr) return true;
  }
  return true;
}

// A media record's Python objects: those json.loads makes of its text, its
// tile statistics made straight from their columns.
PyObject* record_objects(const quorvex::media::Record& record, const quorvex::json::Value& value) {
  const int collecting = PyGC_Disable();
  PyObject* made = nullptr;
  {
    DirectLoad direct;
    made = direct.make(value);
  }
  if (made == nullptr) {
    if (collecting) PyGC_Enable();
    return loads(quorvex::media::record_text(record));
  }
  Ref root(made);
  for (const auto& d : record.deferred) {
    PyObject* tiles = tiles_list(*d.tiles);
    if (tiles == nullptr || !place(root.get(), d.path, tiles)) {
      root = Ref();
      break;
    }
  }
  if (collecting) PyGC_Enable();
  return root.release();
}

PyObject* handoff(const quorvex::json::Value& value) {
  return loads(quorvex::batch::compact(value));
}

template <class T>
PyObject* handoff(const std::expected<T, MediaError>& r) {
  if (!r) return raise(r.error());
  return handoff(*r);
}

PyObject* float_list(const std::vector<float>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// Deprecated parameters and model configuration

bool deprecated(const char* name, const char* replacement) {
  std::string msg = fmt::format("{} is deprecated; use {}. It keeps working and will not be removed before {}", name,
                                replacement, kDeprecatedUntil);
  Ref warnings(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  Ref warn(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!warn) return false;
  Ref m(text(msg));
  if (!m) return false;
  Ref level(PyLong_FromLong(3));
  if (!level) return false;
  Ref r(PyObject_CallFunctionObjArgs(warn.get(), m.get(), PyExc_DeprecationWarning, level.get(), nullptr));
  return static_cast<bool>(r);
}

constexpr const char* kModelDirReplacement = "QUORVEX_MODELS_DIR or [models].dir (see quorvex.model_config())";
constexpr const char* kRegistryReplacement = "QUORVEX_MODELS_REGISTRY or [models].registry";
constexpr const char* kAllowDownloadReplacement = "quorvex.pull_models([...]) (the one provisioning call)";

std::optional<quorvex::model_config::ModelConfig> resolved(const std::optional<std::string>& model_dir,
                                                           const std::optional<std::string>& registry) {
  auto config = quorvex::model_config::ModelConfig::resolve();
  if (!config) {
    raise("invalid_media_options", config.error());
    return std::nullopt;
  }
  if (model_dir) {
    if (!deprecated("model_dir=", kModelDirReplacement)) return std::nullopt;
    config->dir = fs::path(*model_dir);
  }
  if (registry) {
    if (!deprecated("registry=", kRegistryReplacement)) return std::nullopt;
    config->registry = fs::path(*registry);
  }
  return std::move(*config);
}

// ---------------------------------------------------------------------------

using TileMap = quorvex::evidence_quality::maps::Map;

quorvex::Result<std::vector<TileMap>> error_maps(const MediaInput& reference, const MediaInput& candidate,
                                                 std::uint32_t tile_size) {
  auto source = [](const MediaInput& in) {
    quorvex::evidence_quality::maps::Source s;
    s.is_path = !in.is_bytes();
    if (s.is_path)
      s.path = in.path();
    else
      s.bytes = in.bytes();
    return s;
  };
  return quorvex::evidence_quality::maps::compare(source(reference), source(candidate), tile_size);
}

// Reads a path input through the analyzer; bytes pass through.
std::expected<std::string, MediaError> input_bytes(const quorvex::media::Analyzer& analyzer, MediaInput input) {
  if (input.is_bytes()) return std::move(std::get<0>(input.value));
  return analyzer.read(input.path());
}

// Applies `op` to the bytes of an input (read first when it is a path).
template <class T, class F>
std::expected<T, MediaError> on_bytes(const quorvex::media::Analyzer& analyzer, MediaInput input, F&& op) {
  auto bytes = input_bytes(analyzer, std::move(input));
  if (!bytes) return std::unexpected(bytes.error());
  return op(*bytes);
}

// What a finished call hands back: a record, a float list, or None.
PyObject* finish(const std::expected<quorvex::json::Value, MediaError>& r) { return handoff(r); }
PyObject* finish(const std::expected<std::vector<float>, MediaError>& r) {
  if (!r) return raise(r.error());
  return float_list(*r);
}
PyObject* finish(const std::expected<void, MediaError>& r) {
  if (!r) return raise(r.error());
  Py_RETURN_NONE;
}

// Runs `op` with the interpreter lock released and hands its result over.
template <class F>
PyObject* released_call(F&& op) {
  std::optional<decltype(op())> result;
  if (!released([&] { result = op(); })) return nullptr;
  return finish(*result);
}

// ---------------------------------------------------------------------------
// Module functions

// What escaped work run away from the interpreter: nothing, an allocation
// failure, or another fault with its text.
struct Escaped {
  enum class Kind { None, Memory, Internal } kind = Kind::None;
  std::string what;
};

template <class F>
Escaped catching(F&& work) noexcept {
  try {
    work();
    return {};
  } catch (const std::bad_alloc&) {
    return {Escaped::Kind::Memory, {}};
  } catch (const std::exception& e) {
    return {Escaped::Kind::Internal, e.what()};
  } catch (...) {
    return {Escaped::Kind::Internal, "unknown fault"};
  }
}

// numpy is imported before the inputs are looked at: a call without numpy
// raises its import error even when an input is refused. Called with the
// input's error raised; returns null with the error to raise.
PyObject* numpy_error_first() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return nullptr;
  }
  PyErr_Restore(type, value, trace);
  return nullptr;
}

// The read-only flag of PyMemoryView_FromMemory (its value is part of the
// stable ABI; the limited API of 3.10 does not name it).
constexpr int kBufferRead = 0x100;

// A map as a float32 array of shape (height, width) that owns a copy of the
// values: numpy copies them from a flat buffer, then the copy is reshaped.
PyObject* map_array(PyObject* numpy, const TileMap& m) {
  const auto size = static_cast<Py_ssize_t>(m.values.size() * 4);
  Ref flat;
  if constexpr (std::endian::native == std::endian::little) {
    // The map's own memory, seen read-only for as long as the copy takes.
    Ref view(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<float*>(m.values.data())), size, kBufferRead));
    if (!view) return nullptr;
    flat = Ref(PyObject_CallMethod(numpy, "frombuffer", "Os", view.get(), "<f4"));
  } else {
    // Little-endian float bytes written into a new bytes object.
    Ref bytes(PyBytes_FromStringAndSize(nullptr, size));
    if (!bytes) return nullptr;
    char* raw = PyBytes_AsString(bytes.get());
    if (raw == nullptr) return nullptr;
    for (std::size_t i = 0; i < m.values.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(m.values[i]);
      for (int b = 0; b < 4; ++b) raw[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    flat = Ref(PyObject_CallMethod(numpy, "frombuffer", "Os", bytes.get(), "<f4"));
  }
  if (!flat) return nullptr;
  Ref owned(PyObject_CallMethod(flat.get(), "copy", nullptr));
  if (!owned) return nullptr;
  return PyObject_CallMethod(owned.get(), "reshape", "kk", static_cast<unsigned long>(m.height),
                             static_cast<unsigned long>(m.width));
}

PyObject* compare_maps(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"compare_maps", {"reference", "candidate", "tile_size"}, 3, 2};
    std::vector<PyObject*> a;
    if (!bind_fast(params, args, nargsf, kwnames, a)) return nullptr;
    std::uint64_t tile_size = 32;
    if (a[2] != nullptr && !to_u64(a[2], "tile_size", UINT32_MAX, tile_size)) return nullptr;
    MediaInput reference, candidate;
    if (!to_input(a[0], "reference", reference) || !to_input(a[1], "candidate", candidate))
      return numpy_error_first();

    // The maps are made on a thread of their own while this thread imports
    // numpy; the interpreter lock is let go while that thread is waited for.
    quorvex::Result<std::vector<TileMap>> maps = quorvex::fail(Error::message(""));
    Escaped escaped;
    const auto make = [&] {
      escaped = catching([&] { maps = error_maps(reference, candidate, static_cast<std::uint32_t>(tile_size)); });
    };
    quorvex::threads::prepare();
    // With no thread to be had, the maps are made on this one after the import.
    quorvex::threads::Thread worker = quorvex::threads::Thread::start(make);
    Ref numpy(PyImport_ImportModule("numpy"));
    PyThreadState* state = PyEval_SaveThread();
    if (worker.started())
      worker.join();
    else if (numpy)
      make();
    regain_lock(state);
    if (!numpy) return nullptr;
    if (escaped.kind == Escaped::Kind::Memory) return PyErr_NoMemory();
    if (escaped.kind == Escaped::Kind::Internal) return raise_internal(escaped.what);
    if (!maps) return raise("invalid_map_input", maps.error());

    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (TileMap& m : *maps) {
      Ref array(map_array(numpy.get(), m));
      if (!array) return nullptr;
      // Each map's values are let go once handed over.
      m.values = {};
      if (PyDict_SetItemString(dict.get(), m.name.c_str(), array.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

// Refuses an output directory at or below the (canonical) source directory.
quorvex::Status guard_output(const fs::path& source, const fs::path& out) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  const fs::path normal_out = quorvex::run::normalise_path(out);
  const fs::path canonical_source = fs::canonical(source, ec);
  if (ec) return quorvex::fail(Error::invalid_configuration(ec.message()));
  if (!quorvex::paths::starts_with(normal_out, canonical_source)) return {};
  return quorvex::fail(Error::invalid_configuration("batch output is inside an input directory"));
}

PyObject* batch(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  namespace batch = quorvex::batch;
  return guarded([&]() -> PyObject* {
    static const Params params{"batch", {"source", "out", "options_json", "reference_dir"}, 4, 2};
    std::vector<PyObject*> a;
    if (!bind_fast(params, args, nargsf, kwnames, a)) return nullptr;
    fs::path source, out;
    std::optional<std::string> options_json;
    std::optional<fs::path> reference_dir;
    if (!to_path(a[0], "source", source) || !to_path(a[1], "out", out)) return nullptr;
    if (!to_optional_string(a[2], "options_json", options_json)) return nullptr;
    if (given(a[3])) {
      fs::path r;
      if (!to_path(a[3], "reference_dir", r)) return nullptr;
      reference_dir = std::move(r);
    }

    batch::Options options = batch::Options::default_options();
    if (options_json) {
      auto parsed = batch::Options::deserialize(*options_json);
      if (!parsed) return raise(MediaError{"invalid_batch_options", parsed.error()});
      options = std::move(*parsed);
    }

    fs::path library;
    {
      Ref module(PyImport_ImportModule("quorvex._native"));
      if (!module) return nullptr;
      Ref file(PyObject_GetAttrString(module.get(), "__file__"));
      if (!file) return nullptr;
      if (!to_path(file.get(), "__file__", library)) return nullptr;
    }

    quorvex::Result<std::vector<quorvex::json::Value>> receipts = quorvex::fail(Error::message(""));
    // The result list is made from the receipts while the runner writes its
    // manifest; it is returned only when the whole run succeeded.
    Ref loaded;
    SavedError load_error;
    // While the workers run, and as the receipts are read back and made
    // into the list, the waiting thread takes the interpreter lock back now
    // and then to let signal handlers run; a raised exception (a
    // KeyboardInterrupt from Ctrl-C) stops the batch and is raised once the
    // running items have finished.
    PyThreadState* thread_state = nullptr;
    SavedError interrupt;
    batch::RunControl control;
    control.interrupted = [&] {
      regain_lock(thread_state);
      const bool raised = PyErr_CheckSignals() != 0;
      if (raised) interrupt.fetch();
      thread_state = PyEval_SaveThread();
      return raised;
    };
    // The receipts are taken as their texts, each freed once Python has its
    // objects: a large run's list is otherwise held twice over.
    control.collected = [&](std::vector<std::string>& collected) {
      std::vector<std::string> texts = std::move(collected);
      regain_lock(thread_state);
      bool signalled = false;
      loaded = Ref(receipts_list(texts, signalled));
      if (!loaded) (signalled ? interrupt : load_error).fetch();
      thread_state = PyEval_SaveThread();
    };
    if (!released_with_state(thread_state, [&] {
          if (auto guard = guard_output(source, out); !guard) {
            receipts = quorvex::fail(guard.error());
            return;
          }
          auto inputs = batch::intake(source, reference_dir);
          if (!inputs) {
            receipts = quorvex::fail(inputs.error());
            return;
          }
          receipts = batch::run_in_process(library, *inputs, options, out, control);
        }))
      return nullptr;
    if (interrupt) return interrupt.raise();
    if (!receipts) return raise("batch_failed", receipts.error());
    if (load_error) return load_error.raise();
    if (!loaded) {
      std::vector<std::string> texts;
      for (const quorvex::json::Value& r : *receipts) texts.push_back(batch::compact(r));
      bool signalled = false;
      return receipts_list(texts, signalled);
    }
    return loaded.release();
  });
}

PyObject* pull_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"pull_runtime", {"model_dir"}, 1, 0};
    std::vector<PyObject*> a;
    if (!bind_fast(params, args, nargsf, kwnames, a)) return nullptr;
    std::optional<std::string> model_dir;
    if (!to_optional_path_text(a[0], "model_dir", model_dir)) return nullptr;
    return raise(MediaError{"vision_unavailable", "install a wheel built with models feature"});
  });
}

PyObject* pull_models(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  namespace models = quorvex::dezu7::models;
  return guarded([&]() -> PyObject* {
    static const Params params{"pull_models", {"ids", "model_dir", "registry"}, 3, 1};
    std::vector<PyObject*> a;
    if (!bind_fast(params, args, nargsf, kwnames, a)) return nullptr;
    std::vector<std::string> ids;
    std::optional<std::string> model_dir, registry;
    if (!to_strings(a[0], "ids", ids) || !to_optional_path_text(a[1], "model_dir", model_dir) ||
        !to_optional_path_text(a[2], "registry", registry))
      return nullptr;
    auto config = resolved(model_dir, registry);
    if (!config) return nullptr;

    std::expected<quorvex::json::Value, MediaError> status = std::unexpected(MediaError{});
    if (!released([&] {
          auto reg = config->registry ? models::Registry::load(*config->registry) : models::Registry::pinned_dezu7();
          if (!reg) {
            status = std::unexpected(quorvex::media::from_vision(reg.error()));
            return;
          }
          auto list = quorvex::json::Value::array();
          for (const std::string& id : ids) {
            auto model = reg->model(id);
            if (!model) {
              status = std::unexpected(quorvex::media::from_vision(model.error()));
              return;
            }
            auto paths = models::ensure(**model, config->dir, true);
            if (!paths) {
              status = std::unexpected(quorvex::media::from_vision(paths.error()));
              return;
            }
            auto entry = quorvex::json::Value::object();
            entry.insert("artifact_count", quorvex::json::Value(static_cast<std::uint64_t>(paths->size())));
            entry.insert("id", quorvex::json::Value(id));
            list.push_back(std::move(entry));
          }
          auto record = quorvex::json::Value::object();
          record.insert("models", std::move(list));
          record.insert("schema", quorvex::json::Value("quorvex-model-status.v1"));
          status = std::move(record);
        }))
      return nullptr;
    return handoff(status);
  });
}

PyObject* model_config(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto config = quorvex::model_config::ModelConfig::resolve();
    if (!config) return raise("invalid_media_options", config.error());
    return handoff(config->to_json());
  });
}

// ---------------------------------------------------------------------------
// Analyzer

struct AnalyzerObject {
  PyObject_HEAD
  std::shared_ptr<const quorvex::media::Analyzer>* analyzer;
};

PyTypeObject* analyzer_type_cell = nullptr;
PyTypeObject* index_type_cell = nullptr;

const quorvex::media::Analyzer& analyzer_of(PyObject* self) {
  return **reinterpret_cast<AnalyzerObject*>(self)->analyzer;
}

std::shared_ptr<const quorvex::media::Analyzer> shared_analyzer(PyObject* self) {
  return *reinterpret_cast<AnalyzerObject*>(self)->analyzer;
}

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(self);
  Py_DECREF(type);
}

void analyzer_dealloc(PyObject* self) {
  delete reinterpret_cast<AnalyzerObject*>(self)->analyzer;
  free_object(self);
}

PyObject* wrap_analyzer(PyTypeObject* type, std::shared_ptr<const quorvex::media::Analyzer> analyzer) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<AnalyzerObject*>(self)->analyzer =
      new std::shared_ptr<const quorvex::media::Analyzer>(std::move(analyzer));
  return self;
}

PyObject* analyzer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  namespace media = quorvex::media;
  namespace models = quorvex::dezu7::models;
  return guarded([&]() -> PyObject* {
    static const Params params{"Analyzer", {"profile", "model_dir", "allow_download", "registry"}, 4, 0};
    std::vector<PyObject*> a;
    if (!bind_tuple(params, args, kwargs, a)) return nullptr;
    std::string profile_text = "cpu-lite";
    std::optional<std::string> model_dir, registry;
    bool allow_download = false;
    if (a[0] != nullptr && !to_string(a[0], "profile", profile_text)) return nullptr;
    if (!to_optional_path_text(a[1], "model_dir", model_dir)) return nullptr;
    if (a[2] != nullptr && !to_bool(a[2], "allow_download", allow_download)) return nullptr;
    if (!to_optional_path_text(a[3], "registry", registry)) return nullptr;

    auto profile = media::parse_profile(profile_text);
    if (!profile) return raise(MediaError{"invalid_media_options", "unknown profile"});
    if (allow_download && !deprecated("allow_download=", kAllowDownloadReplacement)) return nullptr;
    auto config = resolved(model_dir, registry);
    if (!config) return nullptr;

    std::expected<std::shared_ptr<const media::Analyzer>, MediaError> built = std::unexpected(MediaError{});
    if (!released([&] {
          if (!config->registry) {
            built = media::Analyzer::create(*profile, config->dir, allow_download);
            return;
          }
          auto reg = models::Registry::load(*config->registry);
          if (!reg) {
            built = std::unexpected(media::from_vision(reg.error()));
            return;
          }
          built = media::Analyzer::with_registry(*profile, config->dir, allow_download, std::move(*reg));
        }))
      return nullptr;
    if (!built) return raise(built.error());
    return wrap_analyzer(type, std::move(*built));
  });
}

PyObject* analyzer_hash(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"hash", {"source"}, 1, 1};
    std::vector<PyObject*> a;
    MediaInput source;
    if (!bind_fast(params, args, nargsf, kwnames, a) || !to_input(a[0], "source", source)) return nullptr;
    const auto& analyzer = analyzer_of(self);
    return released_call([&] {
      return on_bytes<quorvex::json::Value>(
          analyzer, std::move(source), [](const std::string& bytes) -> std::expected<quorvex::json::Value, MediaError> {
            auto raster = quorvex::general::input::decode(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
            if (!raster) return std::unexpected(MediaError::from(raster.error()));
            return quorvex::json::to_value(quorvex::general::hashing::hash(*raster));
          });
    });
  });
}

PyObject* analyzer_compare(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"compare", {"a", "b", "ppd"}, 2, 2};
    std::vector<PyObject*> a;
    if (!bind_fast(params, args, nargsf, kwnames, a)) return nullptr;
    float ppd = 67.0f;
    if (a[2] != nullptr && !to_f32(a[2], "ppd", ppd)) return nullptr;
    MediaInput first, second;
    if (!to_input(a[0], "a", first) || !to_input(a[1], "b", second)) return nullptr;
    const auto& analyzer = analyzer_of(self);
    return released_call([&] {
      return on_bytes<quorvex::json::Value>(analyzer, std::move(first), [&](const std::string& reference) {
        return on_bytes<quorvex::json::Value>(analyzer, std::move(second), [&](const std::string& capture) {
          // `a` is the reference and `b` the capture.
          return analyzer.compare(capture, reference, ppd);
        });
      });
    });
  });
}

// The options of analyze_media reach the core as JSON that escapes every
// character, a lone surrogate too; such a text is refused here instead,
// naming its option, as any other text argument would be.
bool options_are_text(PyObject* json, PyObject* options) {
  Ref kwargs(PyDict_New());
  Ref no(PyBool_FromLong(0));
  if (!kwargs || !no || PyDict_SetItemString(kwargs.get(), "ensure_ascii", no.get()) < 0) return false;
  Ref dumps(PyObject_GetAttrString(json, "dumps"));
  if (!dumps) return false;
  const auto encodes = [&](PyObject* value) {
    Ref args(PyTuple_Pack(1, value));
    Ref text(args ? PyObject_Call(dumps.get(), args.get(), kwargs.get()) : nullptr);
    if (!text) return false;
    Py_ssize_t n = 0;
    return PyUnicode_AsUTF8AndSize(text.get(), &n) != nullptr;
  };
  if (encodes(options)) return true;
  PyErr_Clear();
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t at = 0;
  while (PyDict_Next(options, &at, &key, &value)) {
    Py_ssize_t n = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &n);
    if (name == nullptr) {
      prefix_pending("kwargs");
      return false;
    }
    if (!encodes(value)) {
      prefix_pending(name);
      return false;
    }
  }
  return true;
}

PyObject* analyzer_analyze_media(PyObject* self, PyObject* args, PyObject* kwargs) {
  namespace media = quorvex::media;
  return guarded([&]() -> PyObject* {
    static const Params params{"analyze_media", {"source"}, 1, 1};
    Ref extra(PyDict_New());
    if (!extra) return nullptr;
    std::vector<PyObject*> a;
    MediaInput source;
    if (!bind_tuple(params, args, kwargs, a, extra.get()) || !to_input(a[0], "source", source)) return nullptr;
    media::Options options;
    if (PyDict_Size(extra.get()) > 0) {
      Ref json(PyImport_ImportModule("json"));
      if (!json) return nullptr;
      Ref dumped(PyObject_CallMethod(json.get(), "dumps", "O", extra.get()));
      if (!dumped) return nullptr;
      if (!options_are_text(json.get(), extra.get())) return nullptr;
      std::string text_options;
      if (!to_string(dumped.get(), "kwargs", text_options)) return nullptr;
      auto parsed = media::Options::deserialize(text_options);
      if (!parsed) return raise(MediaError{"invalid_media_options", parsed.error()});
      options = std::move(*parsed);
    }
    const auto& analyzer = analyzer_of(self);
    // The record's tile statistics never become a JSON value per tile: their
    // objects are made straight from the columns the record holds them in.
    std::optional<std::expected<media::Record, MediaError>> record;
    quorvex::json::Value value;
    if (!released([&] {
          record.emplace(source.is_bytes() ? analyzer.analyze_bytes(source.bytes(), options)
                                           : analyzer.analyze_media(source.path(), options));
          if (*record) value = quorvex::json::to_value(**record);
        }))
      return nullptr;
    if (!*record) return raise(record->error());
    return record_objects(**record, value);
  });
}

PyObject* analyzer_embed_image(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"embed_image", {"source"}, 1, 1};
    std::vector<PyObject*> a;
    MediaInput source;
    if (!bind_fast(params, args, nargsf, kwnames, a) || !to_input(a[0], "source", source)) return nullptr;
    const auto& analyzer = analyzer_of(self);
    return released_call([&] {
      return on_bytes<std::vector<float>>(analyzer, std::move(source),
                                          [&](const std::string& bytes) { return analyzer.embed_image(bytes); });
    });
  });
}

PyObject* analyzer_embed_text(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"embed_text", {"text"}, 1, 1};
    std::vector<PyObject*> a;
    std::string ignored;
    if (!bind_fast(params, args, nargsf, kwnames, a) || !to_string(a[0], "text", ignored)) return nullptr;
    const auto& analyzer = analyzer_of(self);
    return released_call([&] { return analyzer.embed_text(); });
  });
}

// ---------------------------------------------------------------------------
// Index

// The search index of one Index object, behind its mutex. A poisoned mutex
// (an operation ended abnormally while holding it) refuses every later use.
struct IndexState {
  std::shared_ptr<const quorvex::media::Analyzer> analyzer;
  std::mutex mutex;
  bool poisoned = false;
  quorvex::media::search::Index index;
};

struct IndexObject {
  PyObject_HEAD
  IndexState* state;
};

IndexState& index_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->state; }

void index_dealloc(PyObject* self) {
  delete reinterpret_cast<IndexObject*>(self)->state;
  free_object(self);
}

PyObject* wrap_index(PyTypeObject* type, std::shared_ptr<const quorvex::media::Analyzer> analyzer,
                     quorvex::media::search::Index index) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* state = new IndexState{};
  state->analyzer = std::move(analyzer);
  state->index = std::move(index);
  reinterpret_cast<IndexObject*>(self)->state = state;
  return self;
}

// Runs `op` under the index mutex; called with the interpreter lock released.
template <class T, class F>
std::expected<T, MediaError> locked(IndexState& state, F&& op) {
  std::unique_lock<std::mutex> guard(state.mutex);
  if (state.poisoned) return std::unexpected(MediaError{"analyzer_poisoned", "index lock poisoned"});
  try {
    return op();
  } catch (const quorvex::threads::ForcedUnwind&) {
    throw;
  } catch (...) {
    state.poisoned = true;
    throw;
  }
}

bool check_analyzer(PyObject* o, const char* param) {
  if (analyzer_type_cell != nullptr && PyObject_TypeCheck(o, analyzer_type_cell)) return true;
  type_error(param, fmt::format("expected Analyzer, not {}", type_name(o)));
  return false;
}

// Makes the index with the interpreter lock released, then a new Index
// object holding it and the analyzer, or the failure raised.
template <class F>
PyObject* make_index(PyTypeObject* type, std::shared_ptr<const quorvex::media::Analyzer> analyzer, F&& make) {
  std::optional<std::expected<quorvex::media::search::Index, MediaError>> made;
  if (!released([&] { made.emplace(make(*analyzer)); })) return nullptr;
  if (!*made) return raise(made->error());
  return wrap_index(type, std::move(analyzer), std::move(**made));
}

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  namespace search = quorvex::media::search;
  return guarded([&]() -> PyObject* {
    static const Params params{"Index", {"analyzer"}, 1, 1};
    std::vector<PyObject*> a;
    if (!bind_tuple(params, args, kwargs, a) || !check_analyzer(a[0], "analyzer")) return nullptr;
    return make_index(type, shared_analyzer(a[0]),
                      [](const quorvex::media::Analyzer& analyzer) -> std::expected<search::Index, MediaError> {
                        auto contract = analyzer.embedding_model();
                        if (!contract) return std::unexpected(contract.error());
                        return search::Index::create(*contract);
                      });
  });
}

PyObject* index_build(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"build", {"analyzer", "paths"}, 2, 2};
    std::vector<PyObject*> a;
    std::vector<std::string> paths;
    if (!bind_fast(params, args, nargsf, kwnames, a) || !check_analyzer(a[0], "analyzer") ||
        !to_path_texts(a[1], "paths", paths))
      return nullptr;
    return make_index(reinterpret_cast<PyTypeObject*>(cls), shared_analyzer(a[0]),
                      [&](const quorvex::media::Analyzer& analyzer) {
                        return quorvex::media::search::Index::build(analyzer, paths);
                      });
  });
}

PyObject* index_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"load", {"analyzer", "path"}, 2, 2};
    std::vector<PyObject*> a;
    std::string path;
    if (!bind_fast(params, args, nargsf, kwnames, a) || !check_analyzer(a[0], "analyzer") ||
        !to_path_text(a[1], "path", path))
      return nullptr;
    // The analyzer takes no part in loading: a model mismatch shows at the next add or query.
    return make_index(reinterpret_cast<PyTypeObject*>(cls), shared_analyzer(a[0]),
                      [&](const quorvex::media::Analyzer&) { return quorvex::media::search::Index::load(fs::path(path)); });
  });
}

PyObject* index_add(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"add", {"source", "label"}, 1, 1};
    std::vector<PyObject*> a;
    if (!bind_fast(params, args, nargsf, kwnames, a)) return nullptr;
    std::string label = "image";
    if (a[1] != nullptr && !to_string(a[1], "label", label)) return nullptr;
    MediaInput source;
    if (!to_input(a[0], "source", source)) return nullptr;
    IndexState& state = index_of(self);
    return released_call([&] {
      return locked<void>(state, [&]() -> std::expected<void, MediaError> {
        auto bytes = input_bytes(*state.analyzer, std::move(source));
        if (!bytes) return std::unexpected(bytes.error());
        return state.index.add_image(*state.analyzer, std::move(label), *bytes);
      });
    });
  });
}

PyObject* index_query(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  using quorvex::json::Value;
  return guarded([&]() -> PyObject* {
    static const Params params{"query", {"image", "text", "top"}, 0, 0};
    std::vector<PyObject*> a;
    if (!bind_fast(params, args, nargsf, kwnames, a)) return nullptr;
    std::optional<std::string> text_query;
    if (!to_optional_string(a[1], "text", text_query)) return nullptr;
    std::uint64_t top = 10;
    if (a[2] != nullptr && !to_u64(a[2], "top", UINT64_MAX, top)) return nullptr;
    std::optional<MediaInput> image;
    if (given(a[0])) {
      MediaInput in;
      if (!to_input(a[0], "image", in)) return nullptr;
      image = std::move(in);
    }
    IndexState& state = index_of(self);
    return released_call([&]() -> std::expected<Value, MediaError> {
      if (image.has_value() == text_query.has_value())
        return std::unexpected(MediaError{"invalid_media_options", "supply exactly one of image or text"});
      return locked<Value>(state, [&]() -> std::expected<Value, MediaError> {
        if (text_query) return state.index.query_text(*state.analyzer, *text_query, top);
        return on_bytes<Value>(*state.analyzer, std::move(*image), [&](const std::string& bytes) {
          return state.index.query_image(*state.analyzer, bytes, top);
        });
      });
    });
  });
}

PyObject* index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static const Params params{"save", {"path"}, 1, 1};
    std::vector<PyObject*> a;
    std::string path;
    if (!bind_fast(params, args, nargsf, kwnames, a) || !to_path_text(a[0], "path", path)) return nullptr;
    IndexState& state = index_of(self);
    return released_call([&] {
      return locked<void>(state, [&]() -> std::expected<void, MediaError> { return state.index.save(fs::path(path)); });
    });
  });
}

// ---------------------------------------------------------------------------
// Method tables and type specs

#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef compare_maps_def = {
    "compare_maps", FASTCALL(compare_maps), kFast,
    "compare_maps(reference, candidate, tile_size=32)\n--\n\n"
    "Native module loaded by the ordinary Python package.\n"
    "Return the native FLIP map and numerical tile grids as NumPy float32 arrays."};
PyMethodDef batch_def = {
    "batch", FASTCALL(batch), kFast,
    "batch(source, out, options_json=None, reference_dir=None)\n--\n\n"
    "Run the resumable batch intake inside this library, without an external command-line tool.\n"
    "Deadlines are cooperative; active bounded operations finish before returning."};
PyMethodDef pull_runtime_def = {"pull_runtime", FASTCALL(pull_runtime), kFast, "pull_runtime(model_dir=None)\n--\n\n"};
PyMethodDef pull_models_def = {"pull_models", FASTCALL(pull_models), kFast,
                               "pull_models(ids, model_dir=None, registry=None)\n--\n\n"};
PyMethodDef model_config_def = {"model_config", model_config, METH_NOARGS,
                                "model_config()\n--\n\nThe resolved model configuration and where each value came from."};

PyMethodDef analyzer_methods[] = {
    {"analyze_media", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(analyzer_analyze_media)),
     METH_VARARGS | METH_KEYWORDS, "analyze_media($self, source, **kwargs)\n--\n\n"},
    {"compare", FASTCALL(analyzer_compare), kFast, "compare($self, a, b, *, ppd=67.0)\n--\n\n"},
    {"hash", FASTCALL(analyzer_hash), kFast, "hash($self, source)\n--\n\n"},
    {"embed_image", FASTCALL(analyzer_embed_image), kFast, "embed_image($self, source)\n--\n\n"},
    {"embed_text", FASTCALL(analyzer_embed_text), kFast, "embed_text($self, text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef index_methods[] = {
    {"build", FASTCALL(index_build), kFast | METH_CLASS, "build($cls, analyzer, paths)\n--\n\n"},
    {"add", FASTCALL(index_add), kFast, "add($self, source, *, label=\"image\")\n--\n\n"},
    {"query", FASTCALL(index_query), kFast, "query($self, *, image=None, text=None, top=10)\n--\n\n"},
    {"save", FASTCALL(index_save), kFast, "save($self, path)\n--\n\n"},
    {"load", FASTCALL(index_load), kFast | METH_CLASS, "load($cls, analyzer, path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot analyzer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(analyzer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(analyzer_dealloc)},
    {Py_tp_methods, analyzer_methods},
    {Py_tp_doc,
     const_cast<char*>("Analyzer(profile=\"cpu-lite\", model_dir=None, allow_download=False, registry=None)\n--\n\n"
                       "Reusable thread-safe lazy analyzer.")},
    {0, nullptr}};
PyType_Spec analyzer_spec = {"quorvex._native.Analyzer", static_cast<int>(sizeof(AnalyzerObject)), 0,
                             Py_TPFLAGS_DEFAULT, analyzer_slots};

PyType_Slot index_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, index_methods},
    {Py_tp_doc, const_cast<char*>("Index(analyzer)\n--\n\nReusable exact search index with checked model identity.")},
    {0, nullptr}};
PyType_Spec index_spec = {"quorvex._native.Index", static_cast<int>(sizeof(IndexObject)), 0, Py_TPFLAGS_DEFAULT,
                          index_slots};

PyTypeObject* fetch_type(PyTypeObject*& cell, PyType_Spec* spec) {
  if (cell == nullptr) cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  return cell;
}

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* module_cell = nullptr;
std::int64_t module_interpreter = -1;

bool add_function(PyObject* m, PyMethodDef* def, PyObject* modname) {
  Ref f(PyCFunction_NewEx(def, m, modname));
  return f && PyModule_AddObjectRef(m, def->ml_name, f.get()) == 0;
}

PyObject* build_module() {
  Ref m(PyModule_Create(&native_module));
  if (!m) return nullptr;
  Ref modname(PyModule_GetNameObject(m.get()));
  if (!modname) return nullptr;
  if (PyModule_AddStringConstant(m.get(), "__version__", QUORVEX_VERSION) < 0) return nullptr;
  if (!add_function(m.get(), &compare_maps_def, modname.get())) return nullptr;
  if (!add_function(m.get(), &batch_def, modname.get())) return nullptr;
  PyTypeObject* analyzer = fetch_type(analyzer_type_cell, &analyzer_spec);
  if (analyzer == nullptr || PyModule_AddObjectRef(m.get(), "Analyzer", reinterpret_cast<PyObject*>(analyzer)) < 0)
    return nullptr;
  PyTypeObject* index = fetch_type(index_type_cell, &index_spec);
  if (index == nullptr || PyModule_AddObjectRef(m.get(), "Index", reinterpret_cast<PyObject*>(index)) < 0)
    return nullptr;
  const std::pair<const char*, PyObject* (*)()> errors[] = {{"QuorvexError", quorvex_error_type},
                                                             {"InputError", input_error_type},
                                                             {"ModelError", model_error_type},
                                                             {"AnalysisError", analysis_error_type}};
  for (const auto& [name, fetch] : errors) {
    PyObject* type = fetch();
    if (type == nullptr || PyModule_AddObjectRef(m.get(), name, type) < 0) return nullptr;
  }
  if (!add_function(m.get(), &pull_runtime_def, modname.get())) return nullptr;
  if (!add_function(m.get(), &pull_models_def, modname.get())) return nullptr;
  if (!add_function(m.get(), &model_config_def, modname.get())) return nullptr;
  return m.release();
}

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (module_cell != nullptr) {
    if (interpreter != module_interpreter) {
      PyErr_SetString(PyExc_ImportError, "quorvex._native does not support subinterpreters");
      return nullptr;
    }
    return Py_NewRef(module_cell);
  }
  PyObject* m = build_module();
  if (m == nullptr) return nullptr;
  module_cell = Py_NewRef(m);
  module_interpreter = interpreter;
  return m;
}

// The module's static objects live as long as the process. A host may end
// while its threads still run the module's work (daemon threads inside a
// call); a static object destroyed at exit (a table, a registry, a text the
// readers share) would then be used after it was freed. The compiler has
// every static object's destructor registered here: this module's
// registrations go no further, so the C library runs none of them at exit.
// Python never unloads an extension module, so nothing else would run them.
extern "C" [[gnu::visibility("hidden")]] int __cxa_atexit(void (*)(void*), void*, void*) noexcept { return 0; }
