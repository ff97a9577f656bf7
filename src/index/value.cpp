#include "value.h"

#include <bit>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "errors.h"

namespace quillmarsh {
namespace {

PyTypeObject* INDEXABLE_TYPE = nullptr;

// Compares exact types for int, float and str, so True and instances of their subclasses come out
// as Unknown and match by hash only. Subclasses of the Indexable type do count as Ind.
Primitive classify(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyLong_Type) {
        long long v = PyLong_AsLongLong(o);
        // -1 is both a valid int and the error signal; only a pending error tells them apart.
        if (v == -1 && PyErr_Occurred()) throw_python_error();
        return Primitive::of_int(v);
    }
    if (type == &PyFloat_Type) return Primitive::of_float(PyFloat_AS_DOUBLE(o));
    if (type == &PyUnicode_Type) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &length);
        if (text == nullptr) throw_python_error();
        return Primitive::of_str(std::string_view(text, static_cast<std::size_t>(length)));
    }
    if (INDEXABLE_TYPE != nullptr && PyType_IsSubtype(type, INDEXABLE_TYPE)) return Primitive::ind(o);
    return Primitive::unknown();
}

// The interpreter's hash of a finite double, without its call: |v| is M·2^E
// for a 53-bit integer M, and its hash is M·2^E modulo the Mersenne prime
// 2^61 - 1 (negated for a negative v, -1 becoming -2). Modulo a Mersenne
// prime, multiplying by 2^k is a rotation of the 61 bits by k mod 61 (2^-1 is
// 2^60), so the interpreter's loop over 28-bit chunks comes down to one
// rotation of M.
Py_hash_t finite_double_hash(double v) {
    constexpr int BITS = 61;
    constexpr std::uint64_t MODULUS = (std::uint64_t(1) << BITS) - 1;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int biased = int((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
    int exponent = -1074;  // zero and subnormals
    if (biased != 0) {
        mantissa |= std::uint64_t(1) << 52;
        exponent = biased - 1075;
    }
    const int shift = ((exponent % BITS) + BITS) % BITS;
    std::uint64_t x = ((mantissa << shift) & MODULUS) | (mantissa >> (BITS - shift));
    if (bits >> 63) x = std::uint64_t(0) - x;
    if (x == std::uint64_t(-1)) x = std::uint64_t(-2);
    return static_cast<Py_hash_t>(x);
}

Py_hash_t python_hash(PyObject* o) {
    if (Py_TYPE(o) == &PyFloat_Type) {
        const double v = PyFloat_AS_DOUBLE(o);
        if (std::isfinite(v)) return finite_double_hash(v);
    }
    return PyObject_Hash(o);
}

std::uint64_t hash_of(PyObject* o) {
    Py_hash_t h = python_hash(o);
    if (h == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
}

std::string address_text(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Py(%p)", p);
    return buffer;
}

// Decodes one UTF-8 code point starting at text[i]; advances i.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    unsigned char first = static_cast<unsigned char>(text[i++]);
    // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits.
    // For C3 A9, extra is 1 and C3 & 1F is 3; the loop then makes (3 << 6) | 29 = E9 in hex. The
    // loop also stops at the end of the text, so a cut-off sequence is not read past.
    int extra = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? first : (first & (0x3F >> extra));
    for (int k = 0; k < extra && i < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return cp;
}

// Printable as str.isprintable() counts it: not a control, format, separator
// (other than the space), private-use or unassigned code point. A table
// lookup, safe without the interpreter lock.
bool is_printable(char32_t cp) { return Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)); }

}  // namespace

void set_indexable_type_for_values(PyTypeObject* type) { INDEXABLE_TYPE = type; }

std::uint64_t value_hash(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyLong_Type) {
        // The number is dropped; the call is made for its error. 2**63 has a Python hash but must
        // throw here as it does in classify.
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) throw_python_error();
    } else if (type == &PyUnicode_Type) {
        if (PyUnicode_AsUTF8AndSize(o, nullptr) == nullptr) throw_python_error();
    }
    return hash_of(o);
}

PyValue PyValue::from_owned(PyObject* o) {
    PyValue value;
    // The handle comes first, so that the reference is already owned if classify throws, and the
    // text a Str payload points into stays alive.
    value.obj = PyShared::steal(o);
    value.primitave = classify(o);
    value.hash = hash_of(o);
    return value;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(text, i);
        // Each `continue` goes on with the while loop; only `default` reaches the printable test
        // below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (is_printable(cp)) {
            out.append(text.substr(start, i - start));
        } else {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
            out += buffer;
        }
    }
    out += "\"";
    return out;
}

std::string debug_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buffer[64];
    double magnitude = std::fabs(v);
    // Zero needs its own test, being below 1e-4. Negative zero comes out as "-0" and gets ".0"
    // like other whole numbers.
    if (v == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
        std::string out(buffer, end);
        if (out.find('.') == std::string::npos) out += ".0";
        return out;
    }
    // Shortest scientific form, with the exponent written without sign padding: 1e16, 1.5e-5.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    std::string text(buffer, end);
    std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // to_chars writes at least two exponent digits and a sign; stoi reads "-05" as -5 and "+16" as
    // 16.
    int exponent = std::stoi(text.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
}

std::string PyValue::debug_text() const {
    std::string p;
    switch (primitave.kind()) {
        case Primitive::Kind::Int: p = "Int(" + std::to_string(primitave.as_int()) + ")"; break;
        case Primitive::Kind::Float: p = "Float(" + debug_float(primitave.as_float()) + ")"; break;
        case Primitive::Kind::Str: p = "Str(" + debug_quoted(primitave.as_str()) + ")"; break;
        case Primitive::Kind::Ind: p = "Ind(" + address_text(obj.get()) + ")"; break;
        case Primitive::Kind::Unknown: p = "Unknown"; break;
    }
    // The hash prints unsigned: the int -1 has Python hash -2, shown as 18446744073709551614.
    return "PyValue { obj: " + address_text(obj.get()) + ", primitave: " + p + ", hash: " + std::to_string(hash) + " }";
}

}  // namespace quillmarsh
