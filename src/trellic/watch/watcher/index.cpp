// The module `watch.watcher`: the event merger and the watcher of the project's files.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/watch/watcher/index.h"
#include "trellic/submodules.h"

namespace trellic::watch {

TRELLIC_SUBMODULE("watch.watcher", m) {
    define_merger(m);
    define_watcher(m);
}

}  // namespace trellic::watch
