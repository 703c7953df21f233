// The binder: the registration row of an entry (`EntrySpec`), the doc text and text signature
// made from it, and `Call`, which matches one call's arguments to the row's parameters, converts
// them by their kinds and runs the native work with or without the interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/py_object.h"

namespace vantrel {

// ============================================================================================
// Binder
// ============================================================================================

constexpr std::size_t kMaxParams = 5;

// One parameter: its name and, for an optional one, its default as written in the text
// signature ("0.85", "100", "True", "None"), from which the default object is made once.
struct Param {
  const char* name = nullptr;
  const char* default_text = nullptr;
};

enum class Lock { kHeld, kReleased };  // whether compute() runs without the interpreter lock
enum class Style { kFunction, kMethod, kNoArgsMethod, kClass };

struct Call;
using Impl = Object (*)(Call&);

// One row of the registration table.
struct EntrySpec {
  const char* name;
  Style style;
  std::array<Param, kMaxParams> params;
  const char* body;  // docstring body, after the text signature
  Impl impl;
  Lock lock;

  constexpr std::size_t param_count() const {
    std::size_t n = 0;
    while (n < kMaxParams && params[n].name != nullptr) ++n;
    return n;
  }
};

// The name used in binding messages: "pagerank()", "BM25Engine.score()".
inline std::string display_name(const EntrySpec& spec) {
  std::string name = spec.style == Style::kFunction ? "" : "BM25Engine.";
  return name + (spec.style == Style::kClass ? "__new__" : spec.name) + "()";
}

// "pagerank(edges, damping=0.85, ...)", "index($self, documents)".
inline std::string text_signature(const EntrySpec& spec) {
  std::string text = spec.name;
  text += '(';
  bool first = true;
  if (spec.style == Style::kMethod || spec.style == Style::kNoArgsMethod) {
    text += "$self";
    first = false;
  }
  for (std::size_t i = 0; i < spec.param_count(); ++i) {
    if (!first) text += ", ";
    first = false;
    text += spec.params[i].name;
    if (spec.params[i].default_text != nullptr) {
      text += '=';
      text += spec.params[i].default_text;
    }
  }
  return text + ')';
}

// Signature line, "--", an empty line, then the body: the form from which the interpreter
// derives __text_signature__ and __doc__.
inline std::string doc_text(const EntrySpec& spec) {
  return text_signature(spec) + "\n--\n\n" + spec.body;
}

// The default object for a default written in a text signature. Made once; never released.
inline PyObject* default_object(const char* text) {
  std::string_view view(text);
  if (view == "None") return Py_None;
  if (view == "True") return Py_True;
  if (view == "False") return Py_False;
  if (view.find_first_of(".eE") != std::string_view::npos) {
    return check(PyFloat_FromDouble(std::strtod(text, nullptr))).release();
  }
  return check(PyLong_FromString(text, nullptr, 10)).release();
}

inline std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// The arguments of one call, bound to parameters, and the conversions run on them.
struct Call {
  const EntrySpec& spec;
  PyObject* const* defaults;               // per parameter, null for required ones
  PyObject* self;                          // the receiver of a method, else the module
  std::array<PyObject*, kMaxParams> args{};  // borrowed; every slot filled after bind()

  // Matches positional and keyword arguments to the parameters; `keyword(i)` gives the i-th
  // keyword's (name, value). Raises the binding TypeErrors; converts nothing.
  template <typename Keyword>
  void bind(PyObject* const* positional, std::size_t npositional, std::size_t nkeywords,
            Keyword&& keyword) {
    const std::size_t nparams = spec.param_count();
    if (npositional > nparams) too_many_positional(npositional);
    for (std::size_t i = 0; i < npositional; ++i) args[i] = positional[i];
    for (std::size_t k = 0; k < nkeywords; ++k) {
      auto [name, value] = keyword(k);
      std::size_t slot = nparams;
      for (std::size_t i = 0; i < nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, spec.params[i].name) == 0) {
          slot = i;
          break;
        }
      }
      if (slot == nparams) {
        // %U, not the UTF-8 form: a keyword may hold characters that have none.
        Object message = check(PyUnicode_FromFormat(
            "%s got an unexpected keyword argument '%U'", display_name(spec).c_str(), name));
        PyErr_SetObject(PyExc_TypeError, message.get());
        throw PythonError{};
      }
      if (args[slot] != nullptr) {
        raise_type_error(display_name(spec) + " got multiple values for argument '" +
                         spec.params[slot].name + "'");
      }
      args[slot] = value;
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < nparams; ++i) {
      if (args[i] != nullptr) continue;
      if (defaults[i] == nullptr) {
        missing.push_back(spec.params[i].name);
      } else {
        args[i] = defaults[i];
      }
    }
    if (!missing.empty()) {
      raise_type_error(display_name(spec) + " missing " + std::to_string(missing.size()) +
                       " required positional argument" + (missing.size() == 1 ? "" : "s") +
                       ": " + quoted_list(missing));
    }
  }

  [[noreturn]] void too_many_positional(std::size_t given) const {
    const std::size_t nparams = spec.param_count();
    std::size_t required = 0;
    for (std::size_t i = 0; i < nparams; ++i) required += defaults[i] == nullptr ? 1 : 0;
    std::string text = display_name(spec) + " takes ";
    if (required != nparams) text += "from " + std::to_string(required) + " to ";
    text += std::to_string(nparams) + " positional arguments but " + std::to_string(given) +
            (given == 1 ? " was" : " were") + " given";
    raise_type_error(text);
  }

  // Converts argument i by its kind. A TypeError gains the prefix "argument 'name': " (keeping
  // its cause); other exceptions pass unchanged.
  template <typename Kind>
  typename Kind::Value arg(std::size_t i) {
    try {
      return Kind::convert(args[i]);
    } catch (const PythonError&) {
      name_type_error(spec.params[i].name);
      throw;
    }
  }

  // Runs the native work, without the interpreter lock when the entry's row says so.
  template <typename Work>
  auto compute(Work&& work) {
    if (spec.lock == Lock::kReleased) {
      ReleaseGil unlocked;
      return work();
    }
    return work();
  }

  static void name_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *raw_type, *raw_value, *raw_trace;
    PyErr_Fetch(&raw_type, &raw_value, &raw_trace);
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_trace);
    Object type = Object::steal(raw_type);
    Object value = Object::steal(raw_value);
    Object trace = Object::steal(raw_trace);
    Object text = check(PyObject_Str(value.get()));
    Object message = check(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    Object renamed =
        check(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (PyObject* cause = PyException_GetCause(value.get())) {
      PyException_SetCause(renamed.get(), cause);  // steals the cause
    }
    PyErr_SetObject(PyExc_TypeError, renamed.get());
  }
};
}  // namespace vantrel
