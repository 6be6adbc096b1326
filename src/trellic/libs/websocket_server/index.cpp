// The module `libs.websocket_server`: the page-refresh websocket server.
//
// Each step is a function of its own file (declared in index.h); the body below
// runs them in order.
#include "trellic/libs/websocket_server/index.h"
#include "trellic/submodules.h"

namespace trellic::websocket {

TRELLIC_SUBMODULE("libs.websocket_server", m) {
    // The protocol constants, the logger and the thread class come first: the
    // handler and the server use them.
    define_common(m);
    define_handler(m);
    define_server(m);
}

}  // namespace trellic::websocket
