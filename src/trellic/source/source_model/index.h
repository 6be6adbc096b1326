// The steps that build the module `source.source_model`, one function per step,
// run in order by index.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::source {

// keys.cpp
void define_keys(pybind11::module_ &m);

// symbols.cpp
void define_symbols(pybind11::module_ &m);

// blocks.cpp
void define_blocks(pybind11::module_ &m);

// scopes.cpp
void define_scopes(pybind11::module_ &m);

// statements.cpp
void define_statements(pybind11::module_ &m);

// imports.cpp
void define_imports(pybind11::module_ &m);

// classes.cpp
void define_classes(pybind11::module_ &m);

// values.cpp
void define_values(pybind11::module_ &m);

// names.cpp
void define_names(pybind11::module_ &m);

// operators.cpp
void define_operators(pybind11::module_ &m);

// assignments.cpp
void define_assignments(pybind11::module_ &m);

// module.cpp
void define_source_module(pybind11::module_ &m);

// registry.cpp
void define_registry(pybind11::module_ &m);

// translate.cpp
void define_translate_line(pybind11::module_ &m);

// symbols.cpp
void define_kind_map(pybind11::module_ &m);

// translate.cpp
void define_exports(pybind11::module_ &m);

}  // namespace trellic::source
