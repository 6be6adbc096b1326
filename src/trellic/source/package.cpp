// The package `kavesto.trellic.source`: the source model's public names.
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"

namespace trellic::source {

TRELLIC_PACKAGE("source", m) {
    py::module_ model = trellic::import(kModelModule);
    py::list names = model.attr("__all__");
    for (py::handle name : names) m.attr(name) = model.attr(name);
    m.attr("__all__") = names;
}

}  // namespace trellic::source
