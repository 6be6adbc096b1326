// `FlaskPlugin`: keeps a Flask program serving across reloads and refreshes its
// pages.
//
// - While a reload context is open, `Flask.route` registers nothing, so module
//   code run again does not register its views a second time.
// - werkzeug's `run_simple` (behind `app.run`) and waitress's `serve` are
//   wrapped: a server start creates the page refresher for its port, and
//   werkzeug's own restart-on-change mode stays off.
// - From then on `Flask.dispatch_request` puts the refresh script into every
//   HTML result of a view, and the application's templates are read again
//   when their files change.
// - HTML files are watched; a saved one reloads the open pages.
//
// Flask, werkzeug and waitress are the program's libraries: they are imported
// at the moment of use, never when this module loads.
#include <string>

#include "trellic/core/record.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

namespace trellic::plugins {

namespace {

py::object kwarg(py::dict kwargs, const char *name) {
    return kwargs.contains(name) ? py::object(kwargs[name]) : py::object(py::none());
}

// The server's port: the keyword `port` when it is true, else the second
// positional argument (a missing one is an error of the set-up).
py::object given_port(py::tuple args, py::dict kwargs) {
    py::object port = kwarg(kwargs, "port");
    if (truthy(port)) return port;
    if (py::len(args) < 2) return py::object();
    return args[1];
}

// waitress also takes its address as `listen` ("host:port ..."), and serves on
// its default port when given none.
py::object waitress_port(py::tuple args, py::dict kwargs) {
    py::object port = given_port(args, kwargs);
    if (port) return py::int_(port);
    py::object listen = kwarg(kwargs, "listen");
    if (truthy(listen)) {
        py::object first = py::str(listen).attr("split")()[py::int_(0)];
        return py::int_(first.attr("rpartition")(":")[py::int_(2)]);
    }
    return py::int_(py::module_::import("waitress.adjustments").attr("Adjustments").attr("port"));
}

using PortFn = py::object (*)(py::tuple, py::dict);
using ArgsFn = py::tuple (*)(py::tuple, py::dict);

// The body of a server wrapper: the page refresher is set up inside the
// internal-error guard, then the program's own server call runs with the
// arguments that `args_of` gives.
WrapperBody server_wrapper(py::object self, PortFn port_of, ArgsFn args_of) {
    return [self, port_of, args_of](py::handle original, py::tuple args, py::dict kwargs) {
        diagnostics::guard_internal_errors([&] {
            ToolScope tool;
            py::object port = port_of(args, kwargs);
            if (!port) throw py::index_error("The server's port is neither a keyword nor the second argument");
            py::object refresher = self.attr("create_page_refresher")(port);
            self.attr("page_refresher") = refresher;
            if (page_reload_on_start()) refresher.attr("reload_page_after")(1.0);
        });
        call_with(original, args_of(args, kwargs), kwargs);
        return py::none();
    };
}

void patch_server(py::object self, const char *module_name, const char *attribute, PortFn port_of,
                  ArgsFn args_of) {
    py::object module;
    try {
        module = py::module_::import(module_name);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return;
        throw;
    }
    py::object original = module.attr(attribute);
    patch_attribute(module, attribute, make_wrapper(original, server_wrapper(self, port_of, args_of)));
}

py::object serve_on(py::tuple args, py::dict kwargs) { return given_port(args, kwargs); }

py::tuple same_args(py::tuple args, py::dict) { return args; }

// werkzeug's restart-on-change mode (`use_reloader`, which `app.run(debug=True)`
// turns on) would start the program again in a new process at every save, in
// place of the hot reload; it is switched off whatever the program asked.
py::tuple without_reloader(py::tuple args, py::dict kwargs) {
    constexpr size_t use_reloader = 3;  // after host name, port and application
    if (py::len(args) <= use_reloader) {
        kwargs["use_reloader"] = false;
        return args;
    }
    py::list changed(args);
    changed[use_reloader] = false;
    return py::tuple(changed);
}

// An HTML result of a view with the script in it. A response that streams its
// body, hands a file through, or is already encoded (compressed) is left as it
// is, and so is a body that is not UTF-8 text.
py::object inject_result(py::object refresher, py::object result) {
    if (py::isinstance<py::str>(result)) return refresher.attr("inject")(result);
    py::object Response = py::module_::import("flask.app").attr("Response");
    if (!py::isinstance(result, Response)) return result;
    py::object content_type = result.attr("content_type");
    if (!py::isinstance<py::str>(content_type) || !truthy(content_type.attr("__contains__")("text/html")))
        return result;
    if (truthy(result.attr("is_streamed")) || truthy(result.attr("direct_passthrough")) ||
        truthy(result.attr("headers").attr("get")("Content-Encoding")))
        return result;
    py::object text;
    try {
        text = result.attr("data").attr("decode")("utf-8");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeDecodeError)) return result;
        throw;
    }
    result.attr("data") = refresher.attr("inject")(text).attr("encode")("utf-8");
    return result;
}

py::object reload_context(py::object, py::object first, py::object second) {
    auto state = std::make_shared<std::pair<py::object, bool>>();  // (original, own attribute of Flask)
    auto flask_class = [] { return py::module_::import("flask").attr("Flask"); };
    auto enter = [=]() -> py::object {
        py::object Flask = flask_class();
        state->second = truthy(Flask.attr("__dict__").attr("__contains__")("route"));
        state->first = Flask.attr("route");
        py::setattr(Flask, "route", trellic::import("plugins.flask_plugin").attr("noop_route"));
        return py::make_tuple(first, second);
    };
    auto exit = [=](py::handle, py::handle, py::handle) {
        py::object Flask = flask_class();
        // An inherited `route` goes back to being inherited.
        if (state->second)
            py::setattr(Flask, "route", state->first);
        else
            py::delattr(Flask, "route");
        return false;
    };
    return make_context(enter, exit);
}

void patch_response_injection(const ClassSlot &cls, py::object self) {
    super_attr(cls, self, "patch_response_injection")();
    py::object Flask = py::module_::import("flask.app").attr("Flask");
    py::object original = Flask.attr("dispatch_request");
    py::object wrapper = make_wrapper(original, [self](py::handle original, py::tuple args, py::dict kwargs) {
        // A saved template refreshes the pages; Jinja must then read it again
        // rather than serve the copy it compiled before (outside debug mode it
        // never looks at the file again).
        if (py::len(args) > 0 && !self.attr("page_refresher").is_none()) {
            ToolScope tool;
            py::object environment = py::getattr(args[0], "jinja_env", py::none());
            if (!environment.is_none() && !truthy(py::getattr(environment, "auto_reload", py::bool_(true))))
                environment.attr("auto_reload") = true;
        }
        py::object result = call_with(original, args, kwargs);
        py::object refresher = self.attr("page_refresher");
        if (refresher.is_none()) return result;
        ToolScope tool;
        return inject_result(refresher, result);
    });
    py::setattr(Flask, "dispatch_request", wrapper);
}

}  // namespace

TRELLIC_SUBMODULE("plugins.flask_plugin", m) {
    // `Flask.route` while a reload context is open: its decorator registers nothing.
    py::object decorator = py::cpp_function([](py::object view) { return view; }, py::name("noop_decorator"));
    m.attr("noop_decorator") = decorator;
    py::object noop_route = make_wrapper(py::none(), [decorator](py::handle, py::tuple, py::dict) { return decorator; });
    noop_route.attr("__name__") = "noop_route";
    noop_route.attr("__qualname__") = "noop_route";
    m.attr("noop_route") = noop_route;

    ClassSlot cls = class_slot();
    *cls = PyClass(m, "FlaskPlugin")
               .base(trellic::import("plugins.page_reload").attr("PageReloadMixin"))
               .attr("NAME", py::str("Flask"))
               .def("reload_context", &reload_context, py::arg("first"), py::arg("second"))
               .def("enable", [](py::object) { watch_glob("**/*.html"); })
               // A saved template: the open pages reload and show it.
               .def("on_other_file_modified",
                    [](py::object self, py::object) {
                        py::object refresher = self.attr("page_refresher");
                        if (!refresher.is_none()) refresher.attr("reload_page")();
                    },
                    py::arg("path"))
               .def("on_import",
                    [](py::object self, py::object mod) {
                        if (!is_named(mod, "flask.app")) return;
                        self.attr("patch_run_simple")();
                        self.attr("patch_waitress_serve")();
                    },
                    py::arg("mod"))
               .def("patch_run_simple",
                    [](py::object self) {
                        patch_server(self, "werkzeug.serving", "run_simple", &serve_on, &without_reloader);
                    })
               .def("patch_waitress_serve",
                    [](py::object self) { patch_server(self, "waitress", "serve", &waitress_port, &same_args); })
               .def("patch_response_injection", [cls](py::object self) { patch_response_injection(cls, self); })
               .dataclass(identity_record_options());
}

}  // namespace trellic::plugins
