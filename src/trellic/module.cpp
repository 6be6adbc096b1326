// Entry point of the extension `kavesto.trellic`.
#include <pybind11/pybind11.h>

#include "trellic/pyclass.h"
#include "trellic/submodules.h"

PYBIND11_MODULE(trellic, m) {
    m.doc() = "Kavesto's hot-reloading engine.";
    trellic::import_dataclasses();
    trellic::install_submodules(m);
}
