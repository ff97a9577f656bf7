/*
 * Turns the raw arguments of a Python call into a ParsedCall and backs the converters that read
 * single arguments. Both parse overloads place positional arguments first, then match keywords,
 * then look for empty parameter slots; keyword matching needs the positional count to spot a
 * parameter given twice. Argument pointers are borrowed, and errors leave as a thrown
 * PythonErrorSet with the Python exception already set.
 */
#include "arguments.h"

#include <string>

namespace quillmarsh {
namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c', with a comma before the
// final "and".
std::string missing_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else {
                out += (i + 1 == names.size()) ? ", and " : ", ";
            }
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void raise_too_many(const CallDescription& d, Py_ssize_t given) {
    raise(PyExc_TypeError, d.full_name() + " takes " + std::to_string(d.param_count) +
                               " positional arguments but " + std::to_string(given) + " " +
                               (given == 1 ? "was" : "were") + " given");
}

int param_index(const CallDescription& d, std::string_view keyword) {
    for (int i = 0; i < d.param_count; ++i) {
        if (keyword == d.params[static_cast<std::size_t>(i)]) return i;
    }
    return -1;
}

// Assigns one keyword argument: to its parameter, or into the collected dict.
void assign_keyword(const CallDescription& d, ParsedCall& call, PyObject* name, PyObject* value,
                    Py_ssize_t nargs) {
    Py_ssize_t length = 0;
    // A name that is not a str, or has no UTF-8 form because of a lone surrogate, leaves text
    // null. It then matches no parameter and is collected or rejected like an unknown keyword.
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
    if (text == nullptr) PyErr_Clear();
    int index = text != nullptr ? param_index(d, std::string_view(text, static_cast<std::size_t>(length))) : -1;
    if (index >= 0) {
        // Slots below nargs were filled by position. With parameters (a, b) and a call f(1, a=2),
        // nargs is 1 and index is 0, so the keyword is refused instead of overwriting the first
        // value.
        if (index < nargs) {
            raise(PyExc_TypeError,
                  d.full_name() + " got multiple values for argument '" + d.params[static_cast<std::size_t>(index)] + "'");
        }
        call.params[static_cast<std::size_t>(index)] = value;
        return;
    }
    if (!d.collects_keywords) {
        PyRef shown = checked_new(PyObject_Str(name));
        raise(PyExc_TypeError, d.full_name() + " got an unexpected keyword argument '" + message_text(shown.get()) + "'");
    }
    // Built when the first unknown keyword turns up, so extra_keywords stays null without one.
    // owned_keywords holds the reference; extra_keywords is a plain pointer to the same dict and
    // stays valid when the ParsedCall is moved.
    if (!call.owned_keywords) {
        call.owned_keywords = checked_new(PyDict_New());
        call.extra_keywords = call.owned_keywords.get();
    }
    if (PyDict_SetItem(call.extra_keywords, name, value) < 0) throw_python_error();
}

// Each declared parameter is required, so a slot still null after both passes counts as missing.
// Names are gathered first so that one message lists them all.
void check_required(const CallDescription& d, const ParsedCall& call) {
    std::vector<const char*> missing;
    for (int i = 0; i < d.param_count; ++i) {
        if (call.params[static_cast<std::size_t>(i)] == nullptr) missing.push_back(d.params[static_cast<std::size_t>(i)]);
    }
    if (missing.empty()) return;
    raise(PyExc_TypeError, d.full_name() + " missing " + std::to_string(missing.size()) +
                               " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                               ": " + missing_names(missing));
}

void take_positional(const CallDescription& d, ParsedCall& call, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs > d.param_count && !d.collects_positional) raise_too_many(d, nargs);
    // With param_count 2 and nargs 5, named is 2: two arguments fill slots and the view starts at
    // args + 2 with length 3.
    const Py_ssize_t named = std::min<Py_ssize_t>(nargs, d.param_count);
    for (Py_ssize_t i = 0; i < named; ++i) call.params[static_cast<std::size_t>(i)] = args[i];
    if (nargs > named) call.extra_positional = {args + named, static_cast<std::size_t>(nargs - named)};
}

}  // namespace

std::string CallDescription::full_name() const {
    std::string out;
    if (class_name != nullptr) {
        out += class_name;
        out += ".";
    }
    out += name;
    out += "()";
    return out;
}

ParsedCall parse(const CallDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ParsedCall call;
    // The count may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit, which must be masked off
    // before it serves as a length or index.
    nargs = PyVectorcall_NARGS(nargs);
    take_positional(d, call, args, nargs);
    Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < keyword_count; ++i) {
        // Keyword values follow the positional ones in the same array: with nargs 2, the first
        // name in kwnames belongs to args[2].
        assign_keyword(d, call, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs);
    }
    check_required(d, call);
    return call;
}

ParsedCall parse(const CallDescription& d, PyObject* args, PyObject* kwargs) {
    ParsedCall call;
    Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    take_positional(d, call, nargs > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        // Without parameters no keyword can match one, so the per-name loop is skipped.
        // owned_keywords stays empty, as this dict is borrowed from the caller.
        if (d.collects_keywords && d.param_count == 0) {
            // Every keyword is collected: the interpreter's fresh dict is the collection.
            call.extra_keywords = kwargs;
        } else {
            Py_ssize_t pos = 0;
            PyObject* name;
            PyObject* value;
            while (PyDict_Next(kwargs, &pos, &name, &value)) assign_keyword(d, call, name, value, nargs);
        }
    }
    check_required(d, call);
    return call;
}

void raise_wrong_type(PyObject* given, const char* target) {
    std::string type_name = "<failed to extract type name>";
    // A failed name lookup is cleared and the placeholder stays, so the caller still gets the
    // TypeError about the argument.
    if (PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(given)))) {
        try {
            type_name = message_text(qualname.get());
        } catch (const PythonErrorSet&) {
            PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    raise(PyExc_TypeError, "'" + type_name + "' object cannot be converted to '" + target + "'");
}

std::string_view text_of(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_wrong_type(o, TEXT_KIND);
    Py_ssize_t length = 0;
    // The UTF-8 bytes are cached inside the str object, so the returned view is valid only while
    // that object lives.
    const char* text = PyUnicode_AsUTF8AndSize(o, &length);
    if (text == nullptr) throw_python_error();
    return std::string_view(text, static_cast<std::size_t>(length));
}

std::string message_text(PyObject* text) {
    PyRef bytes = checked_new(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

void prefix_type_error(const char* param) noexcept {
    // Takes the exception out of the error state, so the calls below run with none set. This
    // function now owns the reference and must restore or release it on each path.
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    // The exact type is compared, so a subclass of TypeError goes back unchanged.
    if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(raised);
        return;
    }
    PyObject* text = PyObject_Str(raised);
    // If this or a later step fails, the error from that step stays set and replaces the original.
    if (text == nullptr) {
        Py_DECREF(raised);
        return;
    }
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", param, text);
    Py_DECREF(text);
    if (message == nullptr) {
        Py_DECREF(raised);
        return;
    }
    PyObject* wrapped = PyObject_CallOneArg(PyExc_TypeError, message);
    Py_DECREF(message);
    if (wrapped == nullptr) {
        Py_DECREF(raised);
        return;
    }
    if (PyObject* cause = PyException_GetCause(raised)) PyException_SetCause(wrapped, cause);  // steals `cause`
    Py_DECREF(raised);
    PyErr_SetRaisedException(wrapped);
}

}  // namespace quillmarsh
