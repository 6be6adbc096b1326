// `FlaskPlugin`: keeps a Flask program serving across reloads and refreshes its
// pages.
//
// - While a reload context is open, `Flask.route` registers nothing, so module
//   code run again does not register its views a second time; the routes it
//   asks for are noted, and when the reload's actions have run, a view new to
//   the serving application is registered with its running function. A rule
//   that changed for a known view, or a removed route of the reloaded file,
//   cannot be applied to a serving application: the user is told and the
//   reload is rolled back.
// - werkzeug's `run_simple` (behind `app.run` and `flask run`) and waitress's
//   `serve` are wrapped, also where a module imported them by name: a server
//   start creates the page refresher for its port, and werkzeug's own
//   restart-on-change mode stays off.
// - From then on `Flask.dispatch_request` puts the refresh script into every
//   HTML result of a view, and the application's templates are read again
//   when their files change.
// - HTML files are watched; a saved one reloads the open pages.
//
// Flask, werkzeug and waitress are the program's libraries: they are imported
// at the moment of use, never when this module loads.
#include <string>
#include <utility>
#include <vector>

#include "trellic/core/record.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/modules.h"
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

void note_served(py::handle app);

// The body of a server wrapper: the page refresher is set up inside the
// internal-error guard, then the program's own server call runs with the
// arguments that `args_of` gives (also when the set-up failed).
WrapperBody server_wrapper(py::object self, PortFn port_of, ArgsFn args_of, PortFn app_of) {
    return [self, port_of, args_of, app_of](py::handle original, py::tuple args, py::dict kwargs) {
        without_stopping_the_server([&] {
            ToolScope tool;
            py::object port = port_of(args, kwargs);
            if (!port) throw py::index_error("The server's port is neither a keyword nor the second argument");
            note_served(app_of(args, kwargs));
            py::object refresher = self.attr("create_page_refresher")(port);
            self.attr("page_refresher") = refresher;
            if (page_reload_on_start()) refresher.attr("reload_page_after")(1.0);
        });
        call_with(original, args_of(args, kwargs), kwargs);
        return py::none();
    };
}

// A server function and its wrapper, under the name modules import it by.
struct PatchedServer {
    std::string name;
    py::object original, wrapper;
};

std::vector<PatchedServer> &patched_servers() {
    static auto &patched = immortal<std::vector<PatchedServer>>();
    return patched;
}

// A module that imported a server function by name (`from werkzeug import
// run_simple` in `flask.cli`, behind the `flask run` command) holds its own
// reference: it gets the wrapper too.
void repoint_server_imports(py::handle module) {
    if (patched_servers().empty()) return;  // every import asks: nothing to look for before a server is patched
    py::object namespace_ = py::getattr(module, "__dict__", py::none());
    if (!PyDict_Check(namespace_.ptr())) return;
    for (const PatchedServer &patched : patched_servers()) {
        PyObject *held = dict_item(namespace_, py::str(patched.name));
        if (held == patched.original.ptr()) patch_attribute(module, patched.name.c_str(), patched.wrapper);
    }
}

void patch_server(py::object self, const char *module_name, const char *attribute, PortFn port_of,
                  ArgsFn args_of, PortFn app_of) {
    py::object module;
    try {
        module = py::module_::import(module_name);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return;
        throw;
    }
    py::object original = module.attr(attribute);
    py::object wrapper = make_wrapper(original, server_wrapper(self, port_of, args_of, app_of));
    patch_attribute(module, attribute, wrapper);
    patched_servers().push_back(PatchedServer{attribute, original, wrapper});
    py::list loaded = py::dict(py::module_::import("sys").attr("modules")).attr("values")();
    for (py::handle other : loaded) repoint_server_imports(other);
}

py::object serve_on(py::tuple args, py::dict kwargs) { return given_port(args, kwargs); }

// The application a server call serves: werkzeug's third argument
// (`application`), waitress's first (`app`).
py::object argument(py::tuple args, py::dict kwargs, size_t index, const char *name) {
    if (kwargs.contains(name)) return kwargs[name];
    return py::len(args) > index ? py::object(args[index]) : py::object(py::none());
}
py::object werkzeug_app(py::tuple args, py::dict kwargs) { return argument(args, kwargs, 2, "application"); }
py::object waitress_app(py::tuple args, py::dict kwargs) { return argument(args, kwargs, 0, "app"); }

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

// The applications that a wrapped server serves: the running program's own,
// as opposed to the copies a module run again in the sandbox makes.
py::list &served_apps() {
    static py::list &apps = immortal<py::list>();
    return apps;
}

void note_served(py::handle app) {
    if (app.is_none() || served_apps().contains(app)) return;
    served_apps().append(app);
}

// The served application that a registration made while reloading stands for:
// itself, or the served one of the same import name (the sandbox's copy of an
// application that its module defines).
// Names are compared as plain text: in the sandbox of a main script the module's
// name (and so an application's `import_name` and a view's `__module__`) is a
// text that never equals "__main__".
py::object served_app_for(py::handle app) {
    for (py::handle served : served_apps())
        if (served.is(app)) return py::reinterpret_borrow<py::object>(served);
    py::object name = py::getattr(app, "import_name", py::none());
    if (!PyUnicode_Check(name.ptr())) return py::object();
    py::str text = objects::plain_text(name);
    for (py::handle served : served_apps()) {
        py::object other = py::getattr(served, "import_name", py::none());
        if (PyUnicode_Check(other.ptr()) && text.equal(objects::plain_text(other)))
            return py::reinterpret_borrow<py::object>(served);
    }
    return py::object();
}

// A registration asked for while reloading: (application, rule, endpoint, view, options).
struct Registration {
    py::object app, rule, endpoint, view, options;
};

// The methods a rule answers, without the two that werkzeug and Flask add themselves.
py::object own_methods(py::handle methods) {
    py::set out;
    if (methods.is_none()) {
        out.add(py::str("GET"));
        return out;
    }
    for (py::handle m : methods) {
        py::object upper = py::str(m).attr("upper")();
        if (!upper.equal(py::str("HEAD")) && !upper.equal(py::str("OPTIONS"))) out.add(upper);
    }
    return out;
}

py::object requested_methods(const Registration &r) {
    py::object methods = r.options.contains("methods") ? py::object(r.options["methods"]) : py::object(py::none());
    if (methods.is_none()) methods = py::getattr(r.view, "methods", py::none());
    return own_methods(methods);
}

// The running function that a view of the new version stands for: the running
// module's function of its name (the reload updated it in place, or added it).
py::object running_view(py::handle view) {
    py::object module_name = py::getattr(view, "__module__", py::none());
    py::object name = py::getattr(view, "__name__", py::none());
    if (!PyUnicode_Check(module_name.ptr()) || !PyUnicode_Check(name.ptr())) return py::object();
    py::str module_text = objects::plain_text(module_name);
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains(module_text)) return py::object();
    py::object live = py::getattr(modules[module_text], name, py::none());
    return PyCallable_Check(live.ptr()) ? live : py::object();
}

py::object code_file(py::handle function) {
    py::object code = py::getattr(function, "__code__", py::none());
    return code.is_none() ? py::object(py::none()) : py::object(code.attr("co_filename"));
}

[[noreturn]] void refuse_served_change(const std::string &text_) {
    py::str text(text_);
    diagnostics::log_message(text, py::none(), true);
    py::object error = py::module_::import("builtins").attr("RuntimeError")(text);
    raise_instance(diagnostics::error_type("UserCodeError")(error));
}

[[noreturn]] void refuse_routing_change(const std::string &what) {
    refuse_served_change("The routing of the running Flask application cannot change while it serves (" + what +
                         "): the change was not applied. Restart the program to serve it.");
}

// A served application bound to a name of a module of the reloaded file.
struct ServedBinding {
    py::object globals, name, app;
};

// The names that bind a served application in the module that made it
// (`Flask(__name__)`: its import name), when that module is loaded from `path`.
// Another module's import of it is left to its own kinds.
std::vector<ServedBinding> served_bindings(py::handle path) {
    std::vector<ServedBinding> out;
    if (served_apps().empty()) return out;
    py::str file = objects::plain_text(path);
    py::dict modules = py::module_::import("sys").attr("modules");
    for (auto item : py::list(modules.attr("values")())) {
        if (!PyModule_Check(item.ptr())) continue;
        py::object own_file = has_attr(item, "__file__") ? py::object(item.attr("__file__")) : py::object(py::none());
        if (!PyUnicode_Check(own_file.ptr()) || !objects::plain_text(own_file).equal(file)) continue;
        py::str module_name = objects::plain_text(item.attr("__name__"));
        py::dict globals = item.attr("__dict__");
        for (auto entry : globals)
            for (py::handle app : served_apps())
                if (entry.second.is(app) && has_attr(app, "import_name") &&
                    objects::plain_text(app.attr("import_name")).equal(module_name))
                    out.push_back(ServedBinding{globals, py::reinterpret_borrow<py::object>(entry.first),
                                                py::reinterpret_borrow<py::object>(app)});
    }
    return out;
}

// After the reload's actions ran: a name that bound a served application must
// still bind it. A changed statement of the application (`app.config[...] =`)
// makes the reload take the new version's application, which serves nothing:
// the running one cannot be replaced while it serves.
void keep_served_bindings(const std::vector<ServedBinding> &bindings) {
    for (const ServedBinding &b : bindings) {
        if (dict_item(b.globals, b.name) == b.app.ptr()) continue;
        refuse_served_change("The running Flask application \"" + std::string(py::str(b.name)) +
                             "\" cannot be replaced while it serves (its statements changed): the change was not "
                             "applied. Restart the program to serve it.");
    }
}

// After the reload's actions ran: the views that the new text routes and the
// running application does not know are registered with their running
// functions; a rule that changed for a known view, or a route of the file that
// the new text no longer makes, cannot be applied to a serving application.
void apply_registrations(const std::vector<Registration> &made, py::handle path) {
    std::vector<std::pair<Registration, py::object>> added;  // (registration, running view)
    py::str file_path = py::str(path);
    py::set routed;  // (id of application, endpoint) that the new text routes
    for (const Registration &r : made) {
        py::object app = served_app_for(r.app);
        if (!app) continue;
        routed.add(py::make_tuple(py::int_(reinterpret_cast<intptr_t>(app.ptr())), r.endpoint));
        py::dict views = app.attr("view_functions");
        py::object live = running_view(r.view);
        if (!views.contains(r.endpoint)) {
            // The module may run more than once in one reload: each new rule is added once.
            bool known = false;
            for (auto &[other, _] : added)
                known = known || (other.app.is(app) && other.endpoint.equal(r.endpoint) && other.rule.equal(r.rule));
            if (live && !known) added.emplace_back(Registration{app, r.rule, r.endpoint, r.view, r.options}, live);
            continue;
        }
        py::object wanted = requested_methods(r);
        bool same = false;
        py::object rules = app.attr("url_map").attr("_rules_by_endpoint").attr("get")(r.endpoint, py::list());
        for (py::handle rule : rules)
            if (py::object(rule.attr("rule")).equal(r.rule) && own_methods(rule.attr("methods")).equal(wanted))
                same = true;
        if (!same)
            refuse_routing_change("view \"" + std::string(py::str(r.endpoint)) + "\" routed as " +
                                  std::string(py::repr(r.rule)));
    }
    // Removed routes: only when the file ran again and routed something (a
    // reload that restarted a running frame runs no module text), and only for
    // the application's own views (a blueprint's are "name.view", registered
    // through the blueprint).
    py::list apps = made.empty() ? py::list() : served_apps();
    for (py::handle app : apps) {
        py::dict views = app.attr("view_functions");
        for (auto item : views) {
            py::object file = code_file(item.second);
            if (file.is_none() || !file.equal(file_path)) continue;
            if (truthy(py::str(item.first).attr("__contains__")("."))) continue;
            py::tuple key = py::make_tuple(py::int_(reinterpret_cast<intptr_t>(app.ptr())), item.first);
            if (!routed.contains(key))
                refuse_routing_change("the route of view \"" + std::string(py::str(item.first)) + "\" was removed");
        }
    }
    for (auto &[r, live] : added) {
        // Flask refuses set-up calls once the application has served a request
        // (its `setupmethod` check); a view that is new to it is safe to add,
        // through the method that the check wraps.
        py::object add = py::type::of(r.app).attr("add_url_rule");
        add = py::getattr(add, "__wrapped__", add);
        call_with(add, py::make_tuple(r.app, r.rule, r.endpoint, live), r.options);
    }
}

// The endpoint Flask gives a view routed without one: the function's name.
py::object endpoint_of(py::handle view, py::dict options) {
    if (options.contains("endpoint") && !py::object(options["endpoint"]).is_none()) return options["endpoint"];
    return view.attr("__name__");
}

py::object reload_context(py::object, py::object first, py::object second) {
    struct State {
        py::object original;
        bool own = false;  // an own attribute of Flask
        std::vector<Registration> made;
        std::vector<ServedBinding> bindings;
    };
    auto state = std::make_shared<State>();
    auto flask_class = [] { return py::module_::import("flask").attr("Flask"); };
    auto enter = [=]() -> py::object {
        py::object Flask = flask_class();
        {
            ToolScope tool;
            state->bindings = served_bindings(first);
        }
        state->own = truthy(Flask.attr("__dict__").attr("__contains__")("route"));
        state->original = Flask.attr("route");
        // While the module runs again, a route registers nothing; it is noted
        // for the served application instead.
        py::object route = make_wrapper(py::none(), [state](py::handle, py::tuple args, py::dict kwargs) -> py::object {
            if (py::len(args) < 2) throw py::type_error("route() needs the application and a rule");
            py::object app = args[0], rule = args[1];
            py::dict options(kwargs);
            return py::cpp_function(
                [state, app, rule, options](py::object view) {
                    state->made.push_back(Registration{app, rule, endpoint_of(view, options), view, options});
                    return view;
                },
                py::name("noop_decorator"));
        });
        route.attr("__name__") = "noop_route";
        route.attr("__qualname__") = "noop_route";
        py::setattr(Flask, "route", route);
        return py::make_tuple(first, second);
    };
    auto exit = [=](py::handle type, py::handle, py::handle) {
        py::object Flask = flask_class();
        // An inherited `route` goes back to being inherited.
        if (state->own)
            py::setattr(Flask, "route", state->original);
        else
            py::delattr(Flask, "route");
        if (type.is_none()) {
            ToolScope tool;
            keep_served_bindings(state->bindings);
            apply_registrations(state->made, first);
        }
        return false;
    };
    return make_context(enter, exit);
}

void patch_response_injection(const ClassRef &cls, py::object self) {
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
    ClassRef cls;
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
                        if (!is_named(mod, "flask.app")) return repoint_server_imports(mod);
                        self.attr("patch_run_simple")();
                        self.attr("patch_waitress_serve")();
                    },
                    py::arg("mod"))
               .def("patch_run_simple",
                    [](py::object self) {
                        patch_server(self, "werkzeug.serving", "run_simple", &serve_on, &without_reloader, &werkzeug_app);
                    })
               .def("patch_waitress_serve",
                    [](py::object self) { patch_server(self, "waitress", "serve", &waitress_port, &same_args, &waitress_app); })
               .def("patch_response_injection", [cls](py::object self) { patch_response_injection(cls, self); })
               .dataclass(identity_record_options());
}

}  // namespace trellic::plugins
