// `SandboxModule`: the new version of a changed file, loaded into a fresh module
// object beside the running one (never entered in `sys.modules`), so that the
// reload can compare the running module's tree with the new version's.
//
// Running a module body again can repeat its effects. The sandbox limits that:
// - a module named "__main__" gets a `MainModuleName`, which never equals
//   "__main__", so the script's main block does not run again;
// - when the main thread is executing this very file, the new body is cut before
//   the top-level statement at which that frame stands (a running loop, a call
//   still in progress), so it is not started a second time;
// - the builtins dictionary is put back as it was after the run, whatever the
//   run did to it and however it ended.
#include <optional>
#include <string>
#include <vector>

#include "trellic/build_config.h"
#include "trellic/core/record.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/modules.h"
#include "trellic/objects/modules/index.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"
#include "trellic/tool_scope.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"
#include "trellic/utils/frame.h"
#include "trellic/utils/source_text.h"
#include "trellic/utils/trace.h"

namespace trellic::objects {

namespace {

// The builtins dictionary as it was when the snapshot was taken, and the means to
// put it back in place (the same dictionary object). Every value the run bound
// stays referenced until the dictionary holds the old entries again, so no
// finaliser (no Python code, no switch to another thread) runs in between, and at
// no moment do other threads find a builtin of the program missing.
class BuiltinsSnapshot {
public:
    BuiltinsSnapshot() : live_(py::module_::import("builtins").attr("__dict__")) {
        copy_ = py::reinterpret_steal<py::dict>(PyDict_Copy(live_.ptr()));
        if (!copy_) throw py::error_already_set();
    }

    void restore() {
        PyObject *held = PyDict_Items(live_.ptr());  // keys and values the run left
        if (!held) throw py::error_already_set();
        bool ok = put_back();
        Py_DECREF(held);  // finalisers of what the run added may run from here on
        if (!ok) throw py::error_already_set();
    }

private:
    bool put_back() {
        PyObject *live = live_.ptr(), *copy = copy_.ptr();
        // Names the run added.
        std::vector<PyObject *> added;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(live, &pos, &key, &value)) {
            int has = PyDict_Contains(copy, key);
            if (has < 0) return false;
            if (!has) added.push_back(key);  // kept alive by the caller's item list
        }
        for (PyObject *name : added)
            if (PyDict_DelItem(live, name) < 0) return false;
        // Names the run rebound or deleted.
        bool reordered = false;
        pos = 0;
        while (PyDict_Next(copy, &pos, &key, &value)) {
            PyObject *now = PyDict_GetItemWithError(live, key);
            if (!now && PyErr_Occurred()) return false;
            if (now == value) continue;
            if (!now) reordered = true;  // goes back at the end
            if (PyDict_SetItem(live, key, value) < 0) return false;
        }
        if (!reordered) return true;
        // A deleted builtin came back at the end: the old order, exactly.
        PyDict_Clear(live);
        return PyDict_Update(live, copy) == 0;
    }

    py::dict live_;
    py::dict copy_;
};

// The file's bytes, read up to five times 0.1 s apart while it is empty (a save
// still being written) or unreadable; after five empty reads it is empty.
py::object read_file_text(py::object path) {
    py::object read = py::cpp_function([path]() { return py::object(path.attr("read_bytes")()); });
    py::object data = trellic::import("helpers").attr("retry")(py::arg("tries") = 5, py::arg("interval") = 0.1,
                                                               py::arg("condition") = read);
    // Decoded as the interpreter decodes source (BOM, coding cookie, newlines);
    // bytes it can't decode are the user's error, like a syntax error.
    py::object text;
    diagnostics::guard_user_code([&] { text = utils::decode_source(data, path); });
    return text;
}

// A running module of this file under this name: the sandbox takes its
// `__package__`, so that relative imports resolve as they do in the program.
py::object running_module(py::object path, py::object name) {
    // Read without filing an empty entry for an unknown path.
    py::object modules = running_core().attr("module_registry").attr("modules_by_path").attr("get")(path);
    if (modules.is_none() || !modules.contains(name)) return py::none();
    return NodeView(modules[name]).py_obj();
}

void post_init(const ClassRef &cls, py::object self) {
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object path = self.attr("path");
    py::str module_name = plain_text(self.attr("module_name"));
    self.attr("file_text") = read_file_text(Path(path));

    py::object loader = py::module_::import("importlib.machinery").attr("SourceFileLoader")(module_name, py::str(path));
    std::string file_name = py::str(Path(path).attr("name"));
    bool is_package = file_name == "__init__.py" || file_name == "__main__.py";
    py::module_ util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_loader")(module_name, loader, py::arg("is_package") = is_package);
    if (spec.is_none()) raise_assertion();
    py::object module = util.attr("module_from_spec")(spec);
    py::object running = running_module(path, module_name);
    if (!running.is_none()) {
        py::object package = py::getattr(running, "__package__", py::none());
        if (PyUnicode_Check(package.ptr())) module.attr("__package__") = plain_text(package);
    }
    if (py::object(module.attr("__name__")).equal(py::str("__main__")))
        module.attr("__name__") = modules_class("MainModuleName")(module.attr("__name__"));
    NodeView(self).set_py_obj(module);

    super_attr(cls, self, "__post_init__")();
    py::object source = self.attr("create_source_module")();
    self.attr("source_module") = source;
    NodeView(self).set_source_symbol(source.attr("key"));
}

py::object create_source_module(py::object self) {
    py::object path = self.attr("path");
    std::shared_ptr<source::SourceModule> model =
        source::SourceModule::open(path, source_module_name(path, NodeView(self).fullname()), true);
    // The model whose first part was made while the merge period ran, for
    // exactly the bytes read here, is the one parsed and filed: it goes on from there.
    if (std::shared_ptr<source::SourceModule> ready = model->take_prepared_model()) model = std::move(ready);
    py::object source = py::cast(model);
    source.attr("parse_source")();
    source.attr("build_children")();
    // The comparison reads the new text's syntax tree too: the one just made serves.
    py::object tree = py::getattr(source, "node", py::none());
    py::object info = py::getattr(py::getattr(source, "key", py::none()), "info", py::none());
    if (!info.is_none()) remember_module_tree(info, tree);
    return source;
}

// The frame in which the main thread runs this file's module body, else None. It
// may stand anywhere on the stack: the body may be in a call into another file (a
// server's loop) or into a function of its own. Should the body run more than once
// on the stack (a module body restarted with new code), the innermost is the one
// that runs. A function of this file that the main thread runs with no module body
// of the file below it (called from another module) cuts nothing: its definition
// and what follows must stay.
py::object main_frame_in_file(py::object self) {
    py::str own_file = py::str(self.attr("path"));
    for (py::object frame = utils::main_thread_frame(); !frame.is_none(); frame = frame.attr("f_back")) {
        py::object code = frame.attr("f_code");
        if (py::object(code.attr("co_filename")).equal(own_file) && py::str(code.attr("co_name")).equal(py::str("<module>")))
            return frame;
    }
    return py::none();
}

// Drops the texts of module-body frames that have left the main thread's stack:
// such a frame never runs again, and the entry would keep it (and the module's
// namespace) alive.
void forget_finished_frames(py::dict infos) {
    if (py::len(infos) == 0) return;
    py::set live;
    for (py::object frame = utils::main_thread_frame(); !frame.is_none(); frame = frame.attr("f_back")) live.add(frame);
    py::list gone;
    for (auto item : infos)
        if (!live.contains(item.first)) gone.append(item.first);
    for (auto frame : gone) PyDict_DelItem(infos.ptr(), frame.ptr());
}

// The index of the top-level statement of `body` at which the main thread's
// frame of this file's module body stands; none when nothing is cut.
std::optional<size_t> cut_index(py::object self, py::list body) {
    py::object frame = main_frame_in_file(self);
    if (frame.is_none()) return std::nullopt;
    diagnostics::log_debug(py::str("Post processing syntax"));

    // The text this frame started running: kept for the frame's whole life, so
    // every later cut translates from it.
    py::object symbol = NodeView(self).source_symbol();
    py::dict infos = self.attr("frame_infos");
    forget_finished_frames(infos);
    py::object old_info = infos.contains(frame) ? py::object(infos[frame]) : py::object(py::none());
    if (!truthy(old_info)) {
        py::object nodes = py::list(self.attr("manager")[symbol.attr("path")].attr("values")());
        old_info = py::len(nodes) ? py::object(NodeView(nodes[py::int_(0)]).source_symbol().attr("info"))
                                  : py::object(symbol.attr("info"));
        infos[frame] = old_info;
    }
    py::object lineno = frame.attr("f_lineno");
    if (lineno.is_none()) return std::nullopt;
    py::object translate = trellic::import("source.source_model").attr("translate_line");
    long line = py::int_(translate(old_info, symbol.attr("info"), lineno)).cast<long>();

    size_t keep = 0;
    while (keep < body.size() && !contains_line(body[keep], line)) ++keep;
    if (keep == body.size()) return std::nullopt;  // the line starts no node: the whole body runs
    return keep;
}

// The body of `tree` before the top-level statement at which the main thread's
// frame of this file's module body stands, or None when nothing is cut.
py::object post_process_syntax(py::object self, py::object tree) {
    py::list body = tree.attr("body");
    std::optional<size_t> keep = cut_index(self, body);
    if (!keep) return py::none();
    py::list kept;
    for (size_t i = 0; i < *keep; ++i) kept.append(body[i]);
    // Guard injection rewrites the statements it is given: the cut gets its own.
    py::object statements = kept;
    if (!guard_injector().is_none()) statements = py::module_::import("copy").attr("deepcopy")(kept);
    py::module_ ast = py::module_::import("ast");
    return ast.attr("Module")(py::arg("body") = statements, py::arg("type_ignores") = py::list());
}

// The code of the new text: a tuple of code objects, one per top-level
// statement, run one after the other (see sandbox_blocks.cpp), or the code of the
// whole module when the text must be compiled whole.
py::object compile_code(py::object self) {
    py::object symbol = NodeView(self).source_symbol();
    py::object injector = guard_injector();
    if (incremental_reload()) {
        py::object tree = py::getattr(self.attr("source_module"), "node", py::none());
        if (!tree.is_none()) {
            std::optional<size_t> keep = cut_index(self, tree.attr("body"));
            py::object blocks = compile_blocks(self, injector, keep ? *keep : static_cast<size_t>(-1));
            if (!blocks.is_none()) return blocks;
        }
    }
    // Nothing to cut and nothing to inject: straight from the text, at half the cost.
    if (injector.is_none() && main_frame_in_file(self).is_none())
        return compile_module_tree(symbol.attr("info").attr("source"), py::str(symbol.attr("path")));
    py::object tree = utils::parse_ast(symbol.attr("info").attr("source"), py::str(self.attr("path")), py::str("exec"));
    utils::let_other_threads_run(true);
    py::object cut = self.attr("post_process_syntax")(tree);
    if (!injector.is_none()) {
        // The cache gets the whole new text, so the next run of the program finds it.
        py::object code = inject_module(injector, symbol, tree);
        store_bytecode(self.attr("manager"), symbol.attr("path"), code);
        if (!cut.is_none()) return inject_module(injector, symbol, cut);
        return code;
    }
    return compile_module_tree(cut.is_none() ? tree : cut, py::str(symbol.attr("path")));
}

// The snapshot of the sandbox run in progress on this thread, if any.
thread_local BuiltinsSnapshot *running_snapshot = nullptr;

class RunningSnapshot {
public:
    explicit RunningSnapshot(BuiltinsSnapshot &snapshot) : saved_(running_snapshot) { running_snapshot = &snapshot; }
    ~RunningSnapshot() { running_snapshot = saved_; }
    RunningSnapshot(const RunningSnapshot &) = delete;
    RunningSnapshot &operator=(const RunningSnapshot &) = delete;

private:
    BuiltinsSnapshot *saved_;
};

void exec_code(py::object self) {
    UserScope user;
    utils::NoTraceScope untraced;
    py::object exec = py::module_::import("builtins").attr("exec");
    diagnostics::guard_user_code([&] {
        {
            // The error is shown with the program's own builtins (the body may
            // have replaced `print`, `len`, ...).
            ScopeFail cleanup([&] {
                if (running_snapshot) running_snapshot->restore();
            });
            py::object code = self.attr("code"), globals = NodeView(self).py_obj().attr("__dict__");
            if (py::isinstance<py::tuple>(code)) {
                // The sandbox's module is the tool's own while it runs, and its
                // statements see only its namespace: between two of them the
                // program's threads may take their turn, as the interpreter lets
                // them at any statement's start anyway.
                for (py::handle block : code) {
                    exec(block, globals);
                    utils::let_other_threads_run();
                }
            } else {
                exec(code, globals);
            }
        }
    });
    untraced.restore();
}

void run(py::object self) {
    diagnostics::log_info(py::str("Loading Sandbox"));
    BuiltinsSnapshot builtins;
    RunningSnapshot running(builtins);
    {
        ScopeExit cleanup([&] { builtins.restore(); });
        // A failure here fails the reload, which is rolled back; the program goes on.
        py::object code = self.attr("compile_code")();
        self.attr("code") = code;
        utils::let_other_threads_run(true);
        self.attr("exec_code")();
    }
    utils::let_other_threads_run(true);
    self.attr("build_children")();
}

// A sandbox's members get the kinds of the running module's.
py::object child_kinds(py::object) {
    static PyObject *const registry = interned("kind_registry"), *const by_container = interned("kinds_by_container");
    py::object map = get_attr(get_attr(running_core(), registry), by_container);
    PyObject *kinds = PyObject_GetItem(map.ptr(), modules_class("Module").ptr());
    if (!kinds) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(kinds);
}

}  // namespace

void define_sandbox_module(py::module_ &m) {
    py::object any = core::any_type();
    py::object property = py::module_::import("builtins").attr("property");

    Kind kind(m, "SandboxModule", {m.attr("Module")});
    const ClassRef &cls = kind.ref();
    kind.node()
        .field("module_name", any)
        .field("py_obj", any, core::unset_field())
        .field("file_text", any, core::late_field(py::none()))
        .attr("MODE", m.attr("ModuleMode").attr("SANDBOX"))
        .attr("frame_infos", py::dict())
        .def("__post_init__", [cls](py::object self) { post_init(cls, self); })
        .def("post_process_syntax", &post_process_syntax, py::arg("tree"))
        .def("compile_code", &compile_code)
        .def("run", &run)
        .def("exec_code", &exec_code)
        .def("set_source_symbol", [](py::object, py::object) {}, py::arg("symbol"))
        .def("create_source_module", &create_source_module)
        .attr("child_kinds", property(py::cpp_function(&child_kinds, py::name("child_kinds"))))
        .def("is_sandbox", [](py::object) { return true; })
        .def("__hash__", [](py::object self) { return py::hash(NodeView(self).name()); })
        .def("__eq__", [](py::object self, py::object other) { return node_equals(self, other); });
    own_child_kinds(kind.build(), &child_kinds);
}

}  // namespace trellic::objects
