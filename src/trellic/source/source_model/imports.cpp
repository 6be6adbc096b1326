// Imports: the keys of the names an import binds, and the importing module's
// dependencies on the project's other parsed files.
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

namespace {

// Gives the importing module a key for the names its imports bind. SourceImport adds keys straight
// to the module's key, while SourceImportFrom first resolves a relative module name and then makes
// one SourceImported child per alias, whose build_key does the work. Where the registry knows the
// source, its key is cloned under the importer; otherwise a key that only names the import is
// made. Building one module's imports can set off the building of another, so import cycles are
// detected and cut in SourceImported. The helper here turns a None field into an empty string,
// which the callers test for.
std::string text_field(py::handle node, PyObject *name) {
    py::object value = node_field(node, name);
    return value.is_none() ? std::string() : py::str(value).cast<std::string>();
}

std::string trim_dots(const std::string &name) {
    size_t first = name.find_first_not_of('.');
    // A name made only of dots, or an empty one, gives an empty string. Otherwise the inner dots
    // stay: `..a.b.` becomes `a.b`.
    if (first == std::string::npos) return std::string();
    size_t last = name.find_last_not_of('.');
    return name.substr(first, last - first + 1);
}

// A module of the registry that has a key tree to import from: parsed (or taken
// from the disk cache) without an error. A key from the cache whose stored tree
// could not be read has its tree made again from the module's text, apart from
// the module: it is no longer from the cache, and the module has no syntax tree.
bool has_tree(const SourceModule &module) {
    if (!module.key) return false;
    return module.tree_built || module.module_key().from_cache || static_cast<bool>(module.node);
}

// Makes a record for the import's own line that shares the file lines of the parent's info. The
// parent must therefore exist and have its info.
InfoPtr line_info(const SourceContainer &symbol, long line) {
    SymbolPtr parent = symbol.parent_ptr();
    check(parent != nullptr);
    auto record = std::make_shared<BaseInfo>(parent->info->file_lines);
    record->lineno = line;
    return record;
}

}  // namespace

// ---------------------------------------------------------------- SourceImported

void SourceImported::build_key() {
    // Follows one of three paths: a bare key for a source without a usable tree, copies of every
    // export for `*`, or a copy of the one key looked up. The last two also record the copied
    // key's `original` as a name the importing module uses.
    std::shared_ptr<SourceModule> owner = module_ptr();
    std::string imported = text_field(alias, TRELLIC_FIELD("name"));
    std::string asname = text_field(alias, TRELLIC_FIELD("asname"));
    py::object found = owner->manager.attr("module_by_name")(from_module);
    std::shared_ptr<SourceModule> source =
        found.is_none() ? nullptr : found.cast<std::shared_ptr<SourceModule>>();
    if (!source || !has_tree(*source)) {
        // A module outside the project (or not parsed): a key that only names the import.
        std::string local = asname.empty() ? imported : asname;
        // The names behind a star are not known without the source's tree, so nothing is recorded.
        if (local == "*") return;
        key = owner->make_key(local, from_module + "." + local, line_info(*this, line), FOREIGNER_TYPE_NAME);
        return;
    }
    // Must precede build_children below: a source still being built is part of an import cycle,
    // and building it again would recurse. ensure_key catches this error.
    if (source->building) raise_source_tree_error();
    // The source's keys have to be in place before its exports are read or a name is looked up in
    // it.
    if (!source->all_processed()) source->build_children();
    py::object registered = owner->manager.attr("key_by_name")(source->fullname());
    check(!registered.is_none());
    // The registered key must be a ModuleKey, because exports() and lookup() are called on it.
    auto source_key = std::dynamic_pointer_cast<ModuleKey>(registered.cast<KeyPtr>());
    check(source_key != nullptr);
    const KeyPtr &importer = owner->key;
    check(importer != nullptr);
    if (imported == "*") {
        auto exports = source_key->exports();  // a copy: appending below may touch the source's own tree
        for (const auto &entry : exports) {
            KeyPtr copy = entry.second->clone(importer, line, FOREIGNER_TYPE_NAME);
            importer->append_child(copy);
            // Runs once per export copied, so a star import that finds no exports does not record
            // the source.
            owner->module_key().add_star_import(source->fullname());
            check(!copy->original.empty());
            owner->add_used_name(copy->original);
        }
        return;
    }
    KeyPtr target = source_key->lookup(imported);
    // The source has a tree but not this name: the import stays without a key, and no error is
    // raised.
    if (!target) return;
    KeyPtr copy = target->clone(importer, line, FOREIGNER_TYPE_NAME);
    // The clone is renamed to what the importing module calls it: `from m import a as b` gives a
    // copy named `b`. The used name recorded below comes from `original`, not from this local
    // name.
    copy->name = asname.empty() ? imported : asname;
    importer->append_child(copy);
    check(!copy->original.empty());
    owner->add_used_name(copy->original);
}

// Wraps the base step so that a cycle costs only this one import. Every other Python error is
// thrown on.
void SourceImported::ensure_key() {
    try {
        SourceContainer::ensure_key();
    } catch (py::error_already_set &error) {
        // The module imported from is being built: the imports form a cycle, and
        // this import records nothing. The rest of the module goes on.
        if (!is_source_tree_error(error)) throw;
    }
}

// ---------------------------------------------------------------- SourceImport

void SourceImport::post_init() {
    AstSymbol::post_init();
    aliases = node_field(node, TRELLIC_FIELD("names"));
}

// Creates no child symbols: the keys go directly under the importing module's key, one per alias.
void SourceImport::build_child_symbols() {
    std::shared_ptr<SourceModule> owner = module_ptr();
    const KeyPtr &importer = owner->key;
    check(importer != nullptr);
    long line = info->line();
    for (py::handle alias : node_field(node, TRELLIC_FIELD("names"))) {
        std::string imported = text_field(alias, TRELLIC_FIELD("name"));
        std::string asname = text_field(alias, TRELLIC_FIELD("asname"));
        // Only the last part of a dotted name is kept, so `import a.b.c` gives `c`, and `import
        // a.b as x` gives `x`.
        std::string local(last_dotted_part(asname.empty() ? imported : asname));
        py::object registered = owner->manager.attr("key_by_name")(imported);
        KeyPtr made;
        // A name the registry has a key for is cloned, so the importer gets a copy of that key. An
        // unregistered one gets a new key with the full dotted path and this line's info.
        if (!registered.is_none()) {
            made = registered.cast<KeyPtr>()->clone(importer, line, kTypeName);
        } else {
            made = owner->make_key(local, imported, line_info(*this, line), kTypeName);
        }
        importer->append_child(made);
    }
}

// ---------------------------------------------------------------- SourceImportFrom

void SourceImportFrom::post_init() {
    AstSymbol::post_init();
    // `from . import x` has no module in its node, so this is empty until the relative base is
    // added below.
    from_module = text_field(node, TRELLIC_FIELD("module"));
    py::object level = node_field(node, TRELLIC_FIELD("level"));
    long levels = level.is_none() ? 0 : level.cast<long>();
    // Trimming removes the dot left when either side is empty: base `pkg.sub` with no module gives
    // `pkg.sub.` and ends as `pkg.sub`, while an empty base with `m` gives `.m` and ends as `m`.
    if (levels != 0) from_module = trim_dots(module_ptr()->relative_import_base(levels) + "." + from_module);
    aliases = node_field(node, TRELLIC_FIELD("names"));
}

void SourceImportFrom::build_child_symbols() {
    std::shared_ptr<SourceModule> owner = module_ptr();
    long line = node_field(node, TRELLIC_FIELD("lineno")).cast<long>();
    for (py::handle alias : node_field(node, TRELLIC_FIELD("names"))) {
        auto imported = std::make_shared<SourceImported>();
        imported->module = owner;
        imported->parent = owner;  // the module is the scope of every imported name
        imported->from_module = from_module;
        imported->alias = py::reinterpret_borrow<py::object>(alias);
        imported->line = line;
        // Comes after all the fields are set and before the symbol is appended, the same order the
        // Python constructor follows.
        imported->post_init();
        append_child(std::move(imported));
    }
}

// ---------------------------------------------------------------- Python side

void define_imports(py::module_ &m) {
    py::object imported = bind_class<SourceImported, SourceContainer, KeyedMarker, std::shared_ptr<SourceImported>>(
        m, "SourceImported", [](auto &cls) {
            cls.def(py::init([](std::shared_ptr<SourceModule> module, SymbolPtr parent, std::string from_module,
                                py::object name, long line) {
                        if (!module) throw py::type_error("module must be a SourceModule");
                        auto symbol = std::make_shared<SourceImported>();
                        symbol->module = module;
                        symbol->parent = parent;
                        symbol->from_module = std::move(from_module);
                        // The `name` argument is the alias node and not a string; build_key reads
                        // both `name` and `asname` from it.
                        symbol->alias = std::move(name);
                        symbol->line = line;
                        symbol->post_init();
                        return symbol;
                    }),
                    py::kw_only(), py::arg("module"), py::arg("parent"), py::arg("from_module"), py::arg("name"),
                    py::arg("line"))
                .def_readonly("from_module", &SourceImported::from_module)
                .def_readonly("name", &SourceImported::alias)
                .def_readonly("line", &SourceImported::line)
                .def("__hash__",
                     [](const SourceImported &self) { return py::hash(py::make_tuple(self.from_module, self.alias)); })
                .def("__eq__", [](const SourceImported &self, py::handle other) {
                    // Equality is identity: two symbols for the same module and alias hash alike
                    // but stay distinct in a set. The isinstance test comes first, so the cast is
                    // never tried on a foreign object.
                    return py::isinstance<SourceImported>(other) && &other.cast<const SourceImported &>() == &self;
                });
        });
    py::setattr(imported, "TYPE_NAME", py::str(SourceImported::kTypeName));

    bind_kind<SourceImport, AstSymbol>(m, "SourceImport", {"Import"}, [](auto &cls) {
        cls.def_readonly("aliases", &SourceImport::aliases);
    });
    bind_kind<SourceImportFrom, AstSymbol>(m, "SourceImportFrom", {"ImportFrom"}, [](auto &cls) {
        cls.def_readonly("from_module", &SourceImportFrom::from_module)
            .def_readonly("aliases", &SourceImportFrom::aliases);
    });
}

}  // namespace trellic::source
