// Shared pieces of `objects.modules` (the module node, the sandbox module, the
// module update, the module registry and the bytecode cache), one file each.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace trellic::objects {

namespace py = pybind11;

// A class of `objects.modules` ("Module", "SandboxModule", "CodeCacheEntry", ...),
// looked up at the call.
py::object modules_class(const char *name);

// `str(value)` as a plain str, also for a str subclass (pybind11's `py::str`
// keeps a subclass instance as it is).
py::str plain_text(py::handle value);

// The name a module's file is parsed and filed under in the source registry: the
// module's full name, but for a package's __main__.py run as the program, which
// runs under the package's own name and is filed as the package's submodule,
// apart from the package's __init__.py (and so its relative imports start from
// the package).
std::string source_module_name(py::handle path, py::handle fullname);

// `registry.build(py_obj=module, path=path)`: the module node of a module the
// import hook loads, made by the registry's own method directly where neither a
// subclass nor the registry replaces it.
py::object build_module_node(py::object registry, py::object module, py::object path);

// `node.parse_source()` and `node.run()` of a module node; the node's own
// methods are called directly where neither a subclass nor the node replaces them.
void parse_module_source(py::object node);
void run_module(py::object node);
// `node.source_module.build_children()`: the whole source-symbol tree once the
// module body has run (the source module's own method called directly, the same way).
void build_source_tree(py::object node);

// The running core's guard injector, or None when the core holds none.
py::object guard_injector();

// Whether a module's code from the bytecode cache was guarded by an earlier form
// of the guards, whose per-call costs it would keep: the cache takes it for a
// miss.
bool made_by_earlier_guards(py::handle code);

// `cache.load(path, digest=digest)` of the registry's bytecode cache, taken
// straight from the entry file's bytes when the cache, its entries and the
// digest are the plain ones: None for a miss, else what `entry_code` reads the
// code from. Nothing when a replaced method is to be called instead.
std::optional<py::object> plain_cached_entry(py::handle cache, py::handle path, py::handle digest);
// The module code of what `plain_cached_entry` found (its `load_code()`).
py::object entry_code(py::handle found);

// Compiles a module's text or syntax tree untraced. A syntax error that only the compiler
// finds (a `return` or `await` outside a function, ...) is the user's: it is shown
// as such and leaves as UserCodeError.
py::object compile_module_tree(py::handle tree, py::handle filename);

// The injector's guarded code of the tree. A syntax error that the compile finds
// is the user's, as for `compile_module_tree`; other failures pass unchanged.
py::object inject_module(py::handle injector, py::handle symbol, py::handle tree);

// Stores the code compiled from the file at `path` in the registry's bytecode
// cache. A failure to write it is logged; the code is used all the same.
void store_bytecode(py::handle manager, py::handle path, py::handle code);
// Gives a bytecode cache entry its code (marshalled and signed).
void set_entry_code(py::object entry, py::object code);
// The same for code that `make_code` compiles once the reload is done (with the
// cache entry for the file taken now, as the code is made from the text read now).
void store_bytecode_later(py::handle manager, py::handle path, std::function<py::object()> make_code);

// The code of a new version of a file run as one code object per top-level
// statement, reusing what the last builds made of the statements whose text and
// place did not change; None when the file must be compiled whole (see
// sandbox_blocks.cpp). `keep` cuts the body before that statement.
py::object compile_blocks(py::object sandbox, py::object injector, size_t keep);

// The work for the next reload of `file` (a loaded source, by its model's path)
// that depends on its text alone, done while the merge period runs: its
// statements parsed into the source model's memo, the first part of its model
// (module `module_name`'s, see `source::prepare_model`, while `seconds_left()`
// of the period leaves room for it), and the statements that no build of it
// compiled yet rewritten and compiled for the build to stamp and take. Nothing
// that reads the running program or the source registry; nothing logged or
// shown. The build reads the file again and takes only what was made for
// exactly the bytes it reads. `between()` is called between the steps and may
// throw to stop the work; a text that does not read or parse stops it too.
void prepare_reload(py::handle file, const std::string &module_name, const std::function<void()> &between,
                    const std::function<double()> &seconds_left);

// Whether `line` is the `lineno` of the statement or of a node inside it.
bool contains_line(py::handle statement, long line);

}  // namespace trellic::objects
