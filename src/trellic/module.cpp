// Entry point of the extension `kavesto.trellic`.
#include <pybind11/pybind11.h>

#include "trellic/kept_files.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"

PYBIND11_MODULE(trellic, m) {
    m.doc() = "Kavesto's hot-reloading engine.";
    // The expressions these libraries compile at their import, from their kept forms.
    trellic::KeptPatterns kept;
    trellic::import_dataclasses();
    // Every start needs these two; `traceback` (with `linecache`, `tokenize` and
    // `textwrap`) serves `logging` only to print an exception or a stack, and
    // `urllib.parse` serves `pathlib` only for `as_uri`.
    trellic::import_with_late_imports("logging", {{"traceback"}});
    // (`ntpath`, which `pathlib` imports, tries five names of Windows' `nt` and `_winapi`.)
    trellic::import_with_late_imports("pathlib", {{"urllib.parse", {"quote_from_bytes"}}}, {"nt", "_winapi"});
    trellic::install_submodules(m);
}
