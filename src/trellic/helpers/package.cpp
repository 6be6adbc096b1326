// The helpers package: it takes over the exported names of `helpers.utils`.
#include "trellic/submodules.h"

namespace trellic {

TRELLIC_PACKAGE("helpers", m) {
    py::module_ utils = trellic::import("helpers.utils");
    for (auto name : utils.attr("__all__")) m.attr(name) = utils.attr(name);
}

}  // namespace trellic
