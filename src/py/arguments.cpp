/*
 * Sorts the arguments of a call into one slot per parameter and raises TypeError when they do not
 * fit. Both calling conventions end in `detail::bind`; the tuple-and-dict one first spreads its
 * dict into two parallel arrays. Slots must arrive as nullptr, because a filled slot counts as
 * already given. One still empty at the end is either a missing required argument or a default
 * left to the caller.
 */
#include "arguments.hpp"

#include <string>
#include <vector>

namespace keldra::py {
namespace detail {
namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter writes them.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                text += " and ";
            } else {
                // With three names, i = 1 adds ", " and i = 2 adds ", and ".
                text += i + 1 == names.size() ? ", and " : ", ";
            }
        }
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}

[[noreturn]] void type_error(const std::string& message) {
    raise(PyExc_TypeError, message.c_str());
}

std::string callable(const Signature& signature) {
    return std::string(signature.name) + "()";
}

}  // namespace

// The order of the checks decides which mistake is reported when a call has several: bad keywords
// one by one, then positional-only names given as keywords, then too many positionals, then
// missing arguments.
void bind(const Signature& signature, PyObject* const* positional, std::size_t npositional,
          PyObject* const* keyword_names, PyObject* const* keyword_values, std::size_t nkeywords,
          PyObject** slots) {
    const std::size_t count = signature.count;
    // Surplus positionals are left out to stay within the slots and are reported further down.
    // With two parameters and three values, slots 0 and 1 are filled and the third only shows up
    // in the count check.
    for (std::size_t i = 0; i < npositional && i < count; ++i) slots[i] = positional[i];

    // Keywords first, like the interpreter: their errors win over a count error.
    std::vector<const char*> positional_only_given;
    for (std::size_t k = 0; k < nkeywords; ++k) {
        PyObject* name = keyword_names[k];
        if (!PyUnicode_Check(name)) type_error(callable(signature) + " keywords must be strings");
        // `count` is one past the last valid index and stands for "no match".
        std::size_t found = count;
        for (std::size_t i = signature.positional_only; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(name, signature.params[i]) == 0) {
                found = i;
                break;
            }
        }
        if (found == count) {
            bool positional_only = false;
            for (std::size_t i = 0; i < signature.positional_only; ++i) {
                if (PyUnicode_CompareWithASCIIString(name, signature.params[i]) == 0) {
                    positional_only_given.push_back(signature.params[i]);
                    positional_only = true;
                    break;
                }
            }
            // Names are collected rather than raised at once, so that one message can list them
            // all and an unknown keyword later in the call still wins.
            if (positional_only) continue;
            const char* text = PyUnicode_AsUTF8(name);
            // Encoding fails for a name with lone surrogates; the interpreter has then already set
            // the exception.
            if (text == nullptr) throw PythonErrorSet{};
            type_error(callable(signature) + " got an unexpected keyword argument '" + text + "'");
        }
        // The slot was filled by a positional or by an earlier keyword: for parameters (a, b), the
        // call f(1, a=2) finds 1 in slot 0.
        if (slots[found] != nullptr) {
            type_error(callable(signature) + " got multiple values for argument '" +
                       signature.params[found] + "'");
        }
        slots[found] = keyword_values[k];
    }
    if (!positional_only_given.empty()) {
        std::string names;
        for (const char* name : positional_only_given) {
            // The names share one pair of quotes, as in 'a, b', unlike the output of
            // `quoted_list`.
            if (!names.empty()) names += ", ";
            names += name;
        }
        type_error(callable(signature) +
                   " got some positional-only arguments passed as keyword arguments: '" + names +
                   "'");
    }

    if (npositional > count) {
        // One required parameter out of three reads "from 1 to 3"; with no defaults it is just
        // "3".
        const bool has_defaults = signature.required < count;
        std::string takes = has_defaults ? "from " + std::to_string(signature.required) + " to " +
                                               std::to_string(count)
                                         : std::to_string(count);
        // "arguments" even for one: the module's template, unlike the interpreter's.
        type_error(callable(signature) + " takes " + takes + " positional arguments but " +
                   std::to_string(npositional) + (npositional == 1 ? " was" : " were") + " given");
    }

    std::vector<const char*> missing;
    // Keywords have been placed by now, so a required parameter given by name is not missing.
    // Empty slots beyond `required` stay nullptr for the caller's default.
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(signature.params[i]);
    }
    if (!missing.empty()) {
        type_error(callable(signature) + " missing " + std::to_string(missing.size()) +
                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                   quoted_list(missing));
    }
}

void bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots) {
    std::vector<PyObject*> names;
    std::vector<PyObject*> values;
    if (kwargs != nullptr) {
        const Py_ssize_t size = PyDict_GET_SIZE(kwargs);
        names.reserve(static_cast<std::size_t>(size));
        values.reserve(static_cast<std::size_t>(size));
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next yields borrowed references, so the vectors are valid only while `kwargs`
        // keeps its entries. Nothing is released here.
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            names.push_back(key);
            values.push_back(value);
        }
    }
    bind(signature, &PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args)),
         names.data(), values.data(), names.size(), slots);
}

}  // namespace detail
}  // namespace keldra::py
