// Entry point of the extension `kavesto.trellic`.
#include <pybind11/pybind11.h>

#include "trellic/submodules.h"

PYBIND11_MODULE(trellic, m) {
    m.doc() = "Kavesto's hot-reloading engine.";
    trellic::install_submodules(m);
}
