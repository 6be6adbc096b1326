// C++ interface of `utils.source_text`: indentation of source text.
#pragma once

#include <pybind11/pybind11.h>

namespace trellic::utils {

namespace py = pybind11;

// The leading white space of the first line that holds anything else; "" if none.
py::str leading_indent(py::handle text);

// A source file's bytes decoded as the interpreter decodes source: the encoding
// from the BOM or the coding cookie, universal newlines. Bytes that the
// encoding can't decode, or a cookie naming an unknown encoding, raise a
// SyntaxError naming the file and the line, as an import of the file would:
// the user's error, not the tool's.
py::str decode_source(py::handle data, py::handle path);

}  // namespace trellic::utils
