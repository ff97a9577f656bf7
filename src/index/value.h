// PyValue: every attribute value and query value, held three ways at once.
//
//   obj        the Python object itself (handed back to Python unchanged)
//   primitave  its native classification: Int, Float, Str, Ind or Unknown
//   hash       its Python hash, taken once at conversion, sign-extended to
//              64 bits; 0 when the object cannot be hashed
//
// Exact-match identity is the hash alone: 1, 1.0 and True are one key, and
// every unhashable value shares key 0. Order exists only for Int and Float,
// through NumericKey. Conversion needs the interpreter lock; a finished value
// is immutable and can be copied and dropped on any thread (its handles are
// thread-safe shares).
//
// A Str payload is the UTF-8 text of the exact `str` it was made from. An
// exact str is immutable and keeps its UTF-8 form for its whole life, and the
// value holds the object, so the payload views that text instead of copying it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "numeric_key.h"
#include "py_ref.h"

namespace quillmarsh {

class Primitive {
public:
    enum class Kind : std::uint8_t { Int, Float, Str, Ind, Unknown };

    static Primitive of_int(std::int64_t v) { Primitive p(Kind::Int); p.int_ = v; return p; }
    static Primitive of_float(double v) { Primitive p(Kind::Float); p.float_ = v; return p; }
    static Primitive of_str(std::string_view text) {
        Primitive p(Kind::Str);
        p.text_ = text.data();
        p.text_length_ = static_cast<std::uint32_t>(text.size());
        return p;
    }
    // Keeps the object's address, so that nested filing and queries reach the
    // object without reading the value's shared holder first.
    static Primitive ind(PyObject* o) { Primitive p(Kind::Ind); p.object_ = o; return p; }
    static Primitive unknown() { return Primitive(Kind::Unknown); }

    Kind kind() const { return kind_; }
    std::int64_t as_int() const { return int_; }
    double as_float() const { return float_; }
    std::string_view as_str() const { return std::string_view(text_, text_length_); }
    PyObject* as_indexable() const { return object_; }

    // Present for Int and Float only.
    std::optional<NumericKey> numeric_key() const {
        if (kind_ == Kind::Int) return NumericKey::of_int(int_);
        if (kind_ == Kind::Float) return NumericKey::of_float(float_);
        return std::nullopt;
    }

private:
    explicit Primitive(Kind k) : kind_(k) {}
    Kind kind_;
    std::uint32_t text_length_ = 0;
    union {
        std::int64_t int_ = 0;
        double float_;
        const char* text_;
        PyObject* object_;
    };
};

struct PyValue {
    PyShared obj;
    Primitive primitave = Primitive::unknown();
    std::uint64_t hash = 0;

    // Converts `o`, taking over one reference to it. Requires the interpreter
    // lock. Throws PythonErrorSet for an int outside 64 bits (OverflowError)
    // or a str without UTF-8 form; hashing failures give hash 0, no error.
    static PyValue from_owned(PyObject* o);
    static PyValue from_borrowed(PyObject* o) {
        Py_INCREF(o);
        return from_owned(o);
    }

    bool is_indexable() const { return primitave.kind() == Primitive::Kind::Ind; }
    PyObject* object() const { return is_indexable() ? primitave.as_indexable() : obj.get(); }

    // "PyValue { obj: Py(0x…), primitave: Int(5), hash: 5 }"
    std::string debug_text() const;

    friend bool operator==(const PyValue& a, const PyValue& b) { return a.hash == b.hash; }
    template <typename H>
    friend H AbslHashValue(H h, const PyValue& v) {
        return H::combine(std::move(h), v.hash);
    }
};

// The hash under which `o` would be filed, with the same conversion errors as
// PyValue::from_owned; for lookups that need no value of their own.
std::uint64_t value_hash(PyObject* o);

// Debug helpers shared with the text form of query expressions.
std::string debug_quoted(std::string_view text);
std::string debug_float(double v);

// The Indexable type object that decides the Ind primitive; set when the class is created.
void set_indexable_type_for_values(PyTypeObject* type);

}  // namespace quillmarsh
