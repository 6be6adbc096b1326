// Page refreshing for the web plugins.
//
// `PageRefresher` runs a websocket server on the loopback address and holds the
// script that the web plugins put into every HTML page they serve; the script
// connects to the server and reloads the page when it receives "reload".
// `PageReloadMixin` is the base of the Flask and Django plugins: their server
// wrappers create the refresher when the web server starts, and after each
// reload that restarted no running frame the open pages are told to reload.
#include <string>

#include "trellic/core/record.h"
#include "trellic/diagnostics/dev_hooks.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

namespace trellic::plugins {

namespace {

// The refresh script, with the placeholders {info}, {port} and {address}.
constexpr const char *kScriptTemplate = R"JS(
<!--{info}-->
<script type="text/javascript">
   // <![CDATA[  <-- For SVG support
     function refreshCSS() {
        var sheets = [].slice.call(document.getElementsByTagName("link"));
        var head = document.getElementsByTagName("head")[0];
        for (var i = 0; i < sheets.length; ++i) {
           var elem = sheets[i];
           var parent = elem.parentElement || head;
           parent.removeChild(elem);
           var rel = elem.rel;
           if (elem.href && typeof rel != "string" || rel.length === 0 || rel.toLowerCase() === "stylesheet") {
              var url = elem.href.replace(/(&|\?)_cacheOverride=\d+/, '');
              elem.href = url + (url.indexOf('?') >= 0 ? '&' : '?') + '_cacheOverride=' + (new Date().valueOf());
           }
           parent.appendChild(elem);
        }
     }
     let protocol = window.location.protocol === 'http:' ? 'ws://' : 'wss://';
     let address = protocol + "{address}:{port}";
     let socket = undefined;
     let lost_connection = false;

     function connect() {
        socket = new WebSocket(address);
         socket.onmessage = function (msg) {
            if (msg.data === 'reload') window.location.href = window.location.href;
            else if (msg.data === 'refreshcss') refreshCSS();
         };
     }

     function checkConnection() {
        if ( socket.readyState === socket.CLOSED ) {
            lost_connection = true;
            connect();
        }
     }

     connect();
     setInterval(checkConnection, 500)

   // ]]>
</script>
)JS";

constexpr const char *kInfo = "Kavesto page trellic";

py::str decimal(py::handle number) { return py::str(py::module_::import("builtins").attr("format")(number, "d")); }

void start_server(py::object self) {
    py::object port = self.attr("port"), address = self.attr("address");
    py::object WebsocketServer = trellic::import("libs.websocket_server").attr("WebsocketServer");
    self.attr("server") = WebsocketServer(py::arg("host") = address, py::arg("port") = port,
                                          py::arg("loglevel") = py::module_::import("logging").attr("CRITICAL"));
    // Port 0 asks the system for a free one: the script connects to the port bound.
    port = self.attr("server").attr("port");
    self.attr("port") = port;
    self.attr("logger").attr("info")(py::str("Starting reload websocket server on port ") + decimal(port));
    self.attr("server").attr("run_forever")(py::arg("threaded") = true);
    py::str script = py::str(kScriptTemplate);
    script = script.attr("replace")("{info}", self.attr("info"));
    script = script.attr("replace")("{port}", decimal(port));
    script = script.attr("replace")("{address}", address);
    self.attr("script") = script;
}

// An opening tag `<name>` or `<name ...>` in any case; it lives as long as the process.
PyObject *compiled_tag(const char *name) {
    py::module_ re = py::module_::import("re");
    std::string pattern = std::string("<") + name + R"((?:\s[^>]*)?>)";
    return re.attr("compile")(pattern, re.attr("IGNORECASE")).release().ptr();
}

// The script in an HTML document: just inside its first `<head>` tag (any
// case, attributes allowed), or, for a document without one, just after its
// `<html>` tag (the browser places it in the head it makes). Any other text (a
// view's plain "ok", a fragment) is left as it is.
py::object inject(py::object self, py::str text) {
    static PyObject *const head = compiled_tag("head"), *const html = compiled_tag("html");
    py::object found = py::reinterpret_borrow<py::object>(head).attr("search")(text);
    if (found.is_none()) found = py::reinterpret_borrow<py::object>(html).attr("search")(text);
    if (found.is_none()) return text;
    py::object end = found.attr("end")(), script = self.attr("script");
    py::object before = text[py::slice(py::none(), end, py::none())], after = text[py::slice(end, py::none(), py::none())];
    return before + script + after;
}

void reload_page(py::object self) {
    ToolScope tool;
    self.attr("logger").attr("info")("Reloading page");
    self.attr("server").attr("send_message_to_all")("reload");
    diagnostics::dev_hooks().attr("on_page_reload")();
}

void reload_page_after(py::object self, py::object delay) {
    py::object later = py::cpp_function(
        [self, delay] {
            py::module_::import("time").attr("sleep")(delay);
            self.attr("reload_page")();
        },
        py::name("reload_page_after"));
    py::module_::import("threading").attr("Thread")(py::arg("target") = later).attr("start")();
}

py::object create_page_refresher(py::object self, py::object port) {
    py::object PageRefresher = trellic::import("plugins.page_reload").attr("PageRefresher");
    constexpr long kHighestPort = 65535;
    while (true) {
        py::object ws_port = port + py::object(self.attr("port_offset"));
        // An application on a port near the top of the range: the sum is no
        // port, and the system picks a free one.
        if (ws_port.cast<long>() > kHighestPort) ws_port = py::int_(0);
        try {
            py::object refresher = PageRefresher(self.attr("refresher_address"), ws_port, self.attr("logger"));
            refresher.attr("start")();
            self.attr("patch_response_injection")();
            return refresher;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            self.attr("logger").attr("info")(py::str("Couldn't create page trellic on ") + decimal(ws_port) +
                                             py::str(" port"));
            self.attr("port_offset") = py::object(self.attr("port_offset")) + py::int_(1);
        }
    }
}

}  // namespace

TRELLIC_SUBMODULE("plugins.page_reload", m) {
    py::object any = core::any_type();
    py::module_ builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), int_type = builtins.attr("int");

    m.attr("script_template") = py::str(kScriptTemplate);

    PyClass(m, "PageRefresher")
        .doc("A websocket server for the open pages, and the script that connects them to it.")
        .field("address", str_type)
        .field("port", int_type)
        .field("logger", any)
        .field("server", any, core::late_field(py::none()))
        .field("script", str_type, core::late_field(py::str("")))
        .attr("info", py::str(kInfo))
        .def("start_server", &start_server)
        .def("inject", &inject, py::arg("text"))
        .def("start", [](py::object self) { self.attr("start_server")(); })
        .def("reload_page", &reload_page)
        .def("reload_page_after", &reload_page_after, py::arg("delay"))
        .dataclass(identity_record_options());

    PyClass(m, "PageReloadMixin")
        .doc("The base of the web plugins: a page refresher per server start, a page reload after each reload.")
        .base(plugin_class("Plugin"))
        .field("page_refresher", any, core::late_field(py::none()))
        .attr("refresher_address", py::str("127.0.0.1"))
        .attr("port_offset", py::int_(4512))
        .def("on_after_reload",
             [](py::object self, py::object, py::object actions) {
                 if (has_frame_update(actions)) return;
                 py::object refresher = self.attr("page_refresher");
                 if (!refresher.is_none()) refresher.attr("reload_page")();
             },
             py::arg("path"), py::arg("actions"))
        .def("create_page_refresher", &create_page_refresher, py::arg("port"))
        .def("patch_response_injection",
             [](py::object self) { self.attr("logger").attr("info")("Injecting page trellic"); })
        .dataclass(identity_record_options());

    py::list all;
    all.append("PageRefresher");
    m.attr("__all__") = all;
}

}  // namespace trellic::plugins
