// Argument parsing and conversion shared by every Python-visible callable.
//
// Each callable has one constant CallDescription; `parse` checks a call
// against it and produces every message form (too many positional arguments,
// multiple values, unexpected keyword, missing arguments). The converters turn
// one argument into its native form and raise the wrong-type message;
// `convert_argument` re-raises a TypeError from a conversion with the
// "argument '<name>': " prefix. A method then reads as: parse, take access,
// convert, call the core, convert the result.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "small_string.h"

namespace quillmarsh {

struct CallDescription {
    const char* class_name;  // null for the module function
    const char* name;
    std::array<const char*, 3> params{};
    int param_count = 0;
    bool collects_positional = false;  // surplus positional arguments go to `*<extras_name>`
    bool collects_keywords = false;    // unknown keywords go to `**kwargs`

    std::string full_name() const;
};

// The arguments of one call, all borrowed from the interpreter's call frame.
struct ParsedCall {
    std::array<PyObject*, 3> params{};
    // The surplus positional arguments: a view of the caller's own argument
    // array, which outlives the call, so that collecting them allocates nothing.
    std::span<PyObject* const> extra_positional;
    PyObject* extra_keywords = nullptr;  // a dict, or null when the call had no keywords
    PyRef owned_keywords;                // keeps a dict built by `parse` alive

    PyObject* operator[](int i) const { return params[static_cast<std::size_t>(i)]; }
};

// Parses a vector call (METH_FASTCALL | METH_KEYWORDS).
ParsedCall parse(const CallDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Parses a tuple-and-dict call (METH_VARARGS | METH_KEYWORDS).
ParsedCall parse(const CallDescription& d, PyObject* args, PyObject* kwargs);

// Target names of the wrong-type message for the argument kinds that are not classes.
inline constexpr const char* TEXT_KIND = "str";
inline constexpr const char* DICT_KIND = "dict";
inline constexpr const char* LIST_KIND = "list";
inline constexpr const char* SEQUENCE_KIND = "Sequence";
inline constexpr const char* STR_IS_NOT_A_SEQUENCE = "a str is not taken as a sequence of items";

// Raises TypeError "'<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_wrong_type(PyObject* given, const char* target);

// The UTF-8 text of a str (or subclass); the encoding error passes through.
std::string_view text_of(PyObject* o);
inline SmallString small_string_of(PyObject* o) { return SmallString(text_of(o)); }

// A str as text for an error message: UTF-8 with lone surrogates kept, so that
// raise() shows the name exactly as the caller wrote it.
std::string message_text(PyObject* text);

// Items of a sequence argument (not a str), each converted with `element`.
template <typename Element>
auto sequence_items(PyObject* o, Element&& element) -> std::vector<decltype(element(o))> {
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, STR_IS_NOT_A_SEQUENCE);
    if (!PySequence_Check(o)) raise_wrong_type(o, SEQUENCE_KIND);
    std::vector<decltype(element(o))> items;
    // The reported length is only a hint: a hostile __len__ may claim anything.
    constexpr Py_ssize_t MAX_HINT = Py_ssize_t(1) << 20;
    Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        items.reserve(static_cast<std::size_t>(std::min(hint, MAX_HINT)));
    }
    PyRef iterator = checked_new(PyObject_GetIter(o));
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        items.push_back(element(item.get()));
    }
    if (PyErr_Occurred()) throw_python_error();
    return items;
}

// Re-raises an exact TypeError set by a failed conversion as
// "argument '<param>': <message>", keeping the original cause.
void prefix_type_error(const char* param) noexcept;

template <typename Convert>
auto convert_argument(const char* param, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PythonErrorSet&) {
        prefix_type_error(param);
        throw;
    }
}

}  // namespace quillmarsh
