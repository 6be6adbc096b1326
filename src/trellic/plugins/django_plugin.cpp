// `DjangoPlugin`: keeps a Django program consistent while the tool reloads it.
//
// - A guarded function that the tool may restart holds a Django atomic block for
//   the life of its frame (`DbMemento`): a restart rolls its database work back.
// - The `runserver` command is wrapped: Django's own restart-on-change mode stays
//   off, and the plugin learns the server's port; when the server builds its
//   request handler the page refresher starts, and every HTML response carries
//   the refresh script.
// - Each reload without a restarted frame, and each change of a watched
//   non-source file (a template), reloads the open pages.
// - While a reload runs, model classes of a models module run again are not
//   registered a second time: the app registry keeps the running ones.
//
// Django is the program's library: every Django module is imported at the moment
// of use.
#include <string>

#include "trellic/core/record.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/interop/interop.h"
#include "trellic/plugins/plugins.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"

namespace trellic::plugins {

namespace {

constexpr const char *kRunserver = "django.core.management.commands.runserver";
constexpr const char *kManagement = "django.core.management";

py::object runserver_command() { return py::module_::import(kRunserver).attr("Command"); }
py::object transaction() { return py::module_::import("django.db.transaction"); }

void open_block(const ClassRef &cls, py::object self) {
    super_attr(cls, self, "__post_init__")();
    py::object block = transaction().attr("atomic")();
    self.attr("atomic_block") = block;
    block.attr("__enter__")();
}

// Ends the block once: rolled back (`restore`) or kept (`cleanup`), whichever comes first.
void end_block(py::object self, bool rollback) {
    if (truthy(self.attr("finished"))) return;
    self.attr("finished") = true;
    if (rollback) transaction().attr("set_rollback")(true);
    py::object none = py::none();
    self.attr("atomic_block").attr("__exit__")(none, none, none);
}

// "addrport" of runserver: "port", "host:port" or "[v6]:port"; the command's
// default port when it is absent or empty.
py::object server_port(py::dict options) {
    py::object addrport = options.contains("addrport") ? py::object(options["addrport"]) : py::object(py::none());
    if (!truthy(addrport)) addrport = runserver_command().attr("default_port");
    py::object text = py::str(addrport).attr("rpartition")(":")[py::int_(2)];
    return py::int_(text);
}

void patch_runserver(py::object self) {
    py::object Command = runserver_command();
    py::object original = Command.attr("handle");
    patch_attribute(Command, "handle", make_wrapper(original, [self](py::handle original, py::tuple args, py::dict kwargs) {
        diagnostics::guard_internal_errors([&] {
            ToolScope tool;
            self.attr("server_port") = server_port(kwargs);
            kwargs["use_reloader"] = false;
        });
        return call_with(original, args, kwargs);
    }));
}

void patch_get_handler(py::object self) {
    py::object Command = runserver_command();
    py::object original = Command.attr("get_handler");
    patch_attribute(Command, "get_handler",
                    make_wrapper(original, [self](py::handle original, py::tuple args, py::dict kwargs) {
                        without_stopping_the_server([&] {
                            ToolScope tool;
                            py::object port = self.attr("server_port");
                            if (port.is_none()) {
                                raise_error(PyExc_AssertionError, "runserver's handler built before its port is known");
                            }
                            py::object refresher = self.attr("create_page_refresher")(port);
                            self.attr("page_refresher") = refresher;
                            if (page_reload_on_start()) refresher.attr("reload_page_after")(2.0);
                        });
                        return call_with(original, args, kwargs);
                    }));
}

// An HTML response with the script in it and its length updated. A streaming
// response, an encoded (compressed) one, and a body that is not UTF-8 text are
// left as they are.
py::object inject_response(py::object refresher, py::object response) {
    py::object content_type = response.attr("get")("content-type");
    if (!truthy(content_type) || !truthy(py::str(content_type).attr("__contains__")("text/html"))) return response;
    if (truthy(attr_or_none(response, "streaming")) || truthy(response.attr("get")("content-encoding")))
        return response;
    py::object content = response.attr("content");
    if (py::isinstance<py::bytes>(content)) {
        try {
            content = content.attr("decode")("utf-8");
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_UnicodeDecodeError)) return response;
            throw;
        }
    }
    py::object body = refresher.attr("inject")(content).attr("encode")("utf-8");
    response.attr("content") = body;
    response.attr("__setitem__")("content-length", py::str(py::int_(py::len(body))).attr("encode")("ascii"));
    return response;
}

void patch_response_injection(const ClassRef &cls, py::object self) {
    super_attr(cls, self, "patch_response_injection")();
    py::object BaseHandler = py::module_::import("django.core.handlers.base").attr("BaseHandler");
    py::object original = BaseHandler.attr("get_response");
    py::setattr(BaseHandler, "get_response",
                make_wrapper(original, [self](py::handle original, py::tuple args, py::dict kwargs) {
                    py::object response = call_with(original, args, kwargs);
                    py::object refresher = self.attr("page_refresher");
                    if (refresher.is_none()) return response;
                    ToolScope tool;
                    return inject_response(refresher, response);
                }));
}

// While a reload runs a models module again, the app registry keeps the
// running model classes: a model class of the same name and module as a
// registered one is not registered (Django would warn that models are reloaded
// and put the sandbox's class in the running one's place). Any other
// registration goes through.
py::object reload_context(py::object, py::object first, py::object second) {
    auto saved = std::make_shared<py::object>();
    auto enter = [saved, first, second]() -> py::object {
        py::object Apps = py::module_::import("django.apps.registry").attr("Apps");
        py::object original = Apps.attr("__dict__")["register_model"];
        *saved = original;
        py::setattr(Apps, "register_model",
                    make_wrapper(original, [](py::handle original, py::tuple args, py::dict kwargs) -> py::object {
                        if (py::len(args) == 3 && kwargs.empty()) {
                            py::object apps = args[0], label = args[1], model = args[2];
                            py::object name = model.attr("_meta").attr("model_name");
                            py::object known = apps.attr("all_models")[label].attr("get")(name);
                            if (!known.is_none() && !known.is(model) &&
                                py::str(known.attr("__module__")).equal(py::str(model.attr("__module__"))) &&
                                py::str(known.attr("__qualname__")).equal(py::str(model.attr("__qualname__"))))
                                return py::none();
                        }
                        return call_with(original, args, kwargs);
                    }));
        return py::make_tuple(first, second);
    };
    auto exit = [saved](py::handle, py::handle, py::handle) {
        if (*saved) py::setattr(py::module_::import("django.apps.registry").attr("Apps"), "register_model", *saved);
        return false;
    };
    return make_context(enter, exit);
}

// The runserver command is loaded by Django with `importlib`, which passes no
// import hook; only a project whose apps import it again (the static-files app)
// would hand it to `on_import`. So when the management package comes, the
// plugin imports the command itself (at most once for each command class).
void on_import(py::object self, py::object mod) {
    bool command = is_named(mod, kRunserver);
    if (!command && !is_named(mod, kManagement)) return;
    py::object module = mod;
    if (!command) {
        try {
            module = py::module_::import(kRunserver);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ImportError)) return;  // Django's own import of it comes later
            throw;
        }
    }
    py::list patched = self.attr("_patched_commands");
    py::object Command = module.attr("Command");
    for (auto done : patched)
        if (done.is(Command)) return;
    self.attr("patch_runserver")();
    self.attr("patch_get_handler")();
    patched.append(Command);
}

}  // namespace

TRELLIC_SUBMODULE("plugins.django_plugin", m) {
    py::object any = core::any_type();
    py::object list = py::module_::import("builtins").attr("list");

    ClassRef memento;
    PyClass body(m, "DbMemento");
    body.doc("The Django atomic block held open for one guarded function frame.")
        .base(plugin_class("PluginMemento"))
        .field("atomic_block", any, core::unset_field())
        .field("finished", any, core::late_field(py::bool_(false)));
    build_memento(body, memento, [memento](py::object self) { open_block(memento, self); }, &end_block);

    ClassRef cls;
    *cls = PyClass(m, "DjangoPlugin")
               .base(trellic::import("plugins.page_reload").attr("PageReloadMixin"))
               .attr("NAME", py::str("Django"))
               // Its mementos are for frames that a debugger holds at a breakpoint.
               .attr("MEMENTOS_NEED_DEBUGGER", py::bool_(true))
               .field("server_port", any, core::late_field(py::none()))
               .field("_patched_commands", any, core::late_factory(list))
               // Passes the two values on: the manager's combined context takes a
               // pair from every plugin.
               .def("reload_context", &reload_context, py::arg("first"), py::arg("second"))
               .def("enable", [](py::object) { watch_glob("**/*.html"); })
               .def("on_after_reload",
                    [](py::object self, py::object, py::object actions) {
                        py::object refresher = self.attr("page_refresher");
                        if (refresher.is_none() || has_frame_update(actions)) return;
                        refresher.attr("reload_page")();
                    },
                    py::arg("path"), py::arg("actions"))
               .def("on_import", &on_import, py::arg("mod"))
               .def("on_other_file_modified",
                    [](py::object self, py::object) {
                        py::object refresher = self.attr("page_refresher");
                        if (!refresher.is_none()) refresher.attr("reload_page")();
                    },
                    py::arg("path"))
               .def("create_function_memento",
                    [m](py::object self) -> py::object {
                        py::object value =
                            py::module_::import("os").attr("environ").attr("get")("DJANGO_SETTINGS_MODULE");
                        if (!truthy(value) || !truthy(self.attr("find_reloaded_function")())) return py::none();
                        return m.attr("DbMemento")(self);
                    })
               .def("patch_runserver", &patch_runserver)
               .def("patch_get_handler", &patch_get_handler)
               .def("patch_response_injection", [cls](py::object self) { patch_response_injection(cls, self); })
               .dataclass(identity_record_options());
}

}  // namespace trellic::plugins
