// The names pybind11 writes for Python object types in the signatures of bound
// functions (their docstrings and "incompatible function arguments" messages).
//
// pybind11 2.10 names most of its own object types (`py::object`, `py::str`,
// `py::dict`, ...) only at run time: every bound function demangles the C++
// name of each such type of its signature ("pybind11::object" becomes "object")
// when it is made, about two thousand times in a start (some 2% of its
// instructions). These give the same names at compile time, so the signatures
// are the same text. Later pybind11 versions name them themselves. Every source
// of the extension sees this file first (the build includes it ahead of each).
#pragma once

#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_HEX < 0x020B0000

#define TRELLIC_TYPE_NAME(type, text)                                   \
    template <>                                                        \
    struct pybind11::detail::handle_type_name<pybind11::type> {        \
        static constexpr auto name = pybind11::detail::const_name(text); \
    };

TRELLIC_TYPE_NAME(handle, "handle")
TRELLIC_TYPE_NAME(object, "object")
TRELLIC_TYPE_NAME(str, "str")
TRELLIC_TYPE_NAME(dict, "dict")
TRELLIC_TYPE_NAME(list, "list")
TRELLIC_TYPE_NAME(tuple, "tuple")
TRELLIC_TYPE_NAME(set, "set")
TRELLIC_TYPE_NAME(module_, "module_")
TRELLIC_TYPE_NAME(type, "type")
TRELLIC_TYPE_NAME(function, "function")
TRELLIC_TYPE_NAME(cpp_function, "cpp_function")
TRELLIC_TYPE_NAME(capsule, "capsule")
TRELLIC_TYPE_NAME(sequence, "sequence")
TRELLIC_TYPE_NAME(slice, "slice")
TRELLIC_TYPE_NAME(weakref, "weakref")

#undef TRELLIC_TYPE_NAME

#endif
