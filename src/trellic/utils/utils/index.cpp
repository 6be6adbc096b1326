// The module `utils.utils`: the error stream helpers, sleeping and the signal handler.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/utils/utils/index.h"
#include "trellic/submodules.h"

namespace trellic::utils {

TRELLIC_SUBMODULE("utils.utils", m) {
    define_utils(m);
    define_error_output(m);
}

}  // namespace trellic::utils
