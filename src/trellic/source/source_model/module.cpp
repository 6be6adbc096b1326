// The parsed source file: reading, the two building phases, the module key.
#include <fcntl.h>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>

#include "trellic/build_config.h"
#include "trellic/core/core_handle.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/deferred_stores.h"
#include "trellic/diagnostics/disk_cache.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/diagnostics/handled_exception.h"
#include "trellic/diagnostics/logger.h"
#include "trellic/interop/interop.h"
#include "trellic/source/source_model/index.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"
#include "trellic/utils/source_text.h"
#include "trellic/source/kinds.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"

namespace trellic::source {

namespace {

struct SourceFile {
    py::bytes data;
    double mtime = 0;
    LinesPtr lines;
};

// Reads a file as the interpreter reads source: its encoding from the BOM or the
// coding cookie, universal newlines; lines are cut at "\n" only. The modification
// time is taken from the open file before its bytes are read, so the pair always
// describes the bytes (or a later save is seen as a change).
// The file is read with the interpreter lock released, and fails as `open` and
// `read` fail: the OSError of the errno, with the file's name. Bytes that don't
// decode are the user's error (`guarded`), or just the decoder's.
// (`read_source_bytes` and `source_lines` are its two halves.)
SourceFile read_source_bytes(py::handle path) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
    py::bytes encoded = py::reinterpret_steal<py::bytes>(raw);
    const char *name = PyBytes_AS_STRING(encoded.ptr());
    std::string bytes;
    struct stat st {};
    int failure = 0;
    {
        py::gil_scoped_release nogil;
        int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failure = errno;
        } else {
            if (::fstat(fd, &st) < 0) {
                failure = errno;
            } else if (S_ISDIR(st.st_mode)) {
                failure = EISDIR;
            } else {
                failure = read_all(fd, bytes, S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
            }
            ::close(fd);
        }
    }
    if (failure) {
        errno = failure;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    SourceFile out;
    // As os.stat gives it: seconds plus nanoseconds as one float.
    out.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    out.data = py::bytes(bytes);
    return out;
}

LinesPtr source_lines(const py::bytes &data, py::handle path, bool guarded) {
    // Bytes the encoding can't decode are the user's error, like a syntax error:
    // an import gives the importer the SyntaxError, a save is rolled back.
    std::string text;
    auto decode = [&] { text = utils::decode_source(data, path).cast<std::string>(); };
    if (guarded)
        diagnostics::guard_user_code(decode);
    else
        decode();
    size_t first_cr = text.find('\r');
    if (first_cr == std::string::npos) return FileLines::split(text);
    std::string normal(text, 0, first_cr);
    normal.reserve(text.size());
    for (size_t i = first_cr; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normal += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normal += text[i];
        }
    }
    return FileLines::split(normal);
}

SourceFile read_source_file(py::handle path, bool guarded = true) {
    SourceFile file = read_source_bytes(path);
    file.lines = source_lines(file.data, path, guarded);
    return file;
}

// The models made ahead, by file (see `prepare_model`).
std::unordered_map<std::string, std::shared_ptr<SourceModule>> &prepared_models() {
    static auto &models = immortal<std::unordered_map<std::string, std::shared_ptr<SourceModule>>>();
    return models;
}

std::string shown_path(py::handle path) {
    return "\"" + py::str(diagnostics::alias_path(path)).cast<std::string>() + "\"";
}

using diagnostics::cache_entry_class;

}  // namespace

// ---------------------------------------------------------------- ModuleInfo

std::string ModuleInfo::source() const { return dedent(file_lines->join(0, file_lines->size())); }

py::list ModuleInfo::lines() const { return file_lines->slice(0, file_lines->size()); }

// ---------------------------------------------------------------- ModuleKey

void ModuleKey::add_used_name(const std::string &used) {
    settle();
    if (used_set_.insert(used).second) used_names_.push_back(used);
}

void ModuleKey::add_star_import(const std::string &module_name) {
    settle();
    if (star_set_.insert(module_name).second) star_imports_.push_back(module_name);
}

namespace {

// The names leading from `root` down to `key`, when `key` is in root's tree.
std::optional<std::vector<std::string>> path_in_tree(const SourceSymbol &root, const KeyPtr &key) {
    std::vector<std::string> names;
    for (KeyPtr at = key; at.get() != &root; at = at->parent.lock()) {
        if (!at) return std::nullopt;
        names.insert(names.begin(), at->name);
    }
    const SourceSymbol *walk = &root;
    KeyPtr found;
    for (const std::string &n : names) {
        found = walk->child(n);
        if (!found) return std::nullopt;
        walk = found.get();
    }
    if (found != key) return std::nullopt;
    return names;
}

}  // namespace

py::object ModuleKey::save_extra() const {
    py::list stored_exports;
    for (const auto &[export_name, export_key] : exports()) {
        if (auto names = path_in_tree(*this, export_key))
            stored_exports.append(py::make_tuple(export_name, py::cast(*names), py::none()));
        else
            stored_exports.append(py::make_tuple(export_name, py::none(), export_key->save()));
    }
    return py::make_tuple(file, from_cache, cache_key, md5, mtime, stored_exports, py::cast(used_names_),
                          py::cast(star_imports_));
}

void ModuleKey::load_extra(py::handle extra) {
    if (!py::isinstance<py::tuple>(extra) || py::len(extra) != 8) throw py::value_error("stored module key is malformed");
    py::tuple t = py::reinterpret_borrow<py::tuple>(extra);
    file = t[0].cast<std::string>();
    from_cache = t[1].cast<bool>();
    cache_key = t[2].cast<std::string>();
    md5 = t[3].cast<std::string>();
    mtime = t[4].cast<double>();
    for (py::handle item : t[5]) {
        py::tuple e = item.cast<py::tuple>();
        if (py::len(e) != 3) throw py::value_error("stored export is malformed");
        KeyPtr found;
        if (!e[1].is_none()) {
            const SourceSymbol *walk = this;
            for (py::handle n : e[1]) {
                found = walk->child(n.cast<std::string>());
                if (!found) throw py::value_error("stored export is not in the tree");
                walk = found.get();
            }
        } else {
            found = SourceSymbol::restore(e[2]);
        }
        exports_.emplace_back(e[0].cast<std::string>(), found);
    }
    for (py::handle n : t[6]) add_used_name(n.cast<std::string>());
    for (py::handle n : t[7]) add_star_import(n.cast<std::string>());
}

// ---------------------------------------------------------------- filing a module's key

namespace {

// The digest of the content whose tree this process last stored or read for a
// path. The cache holds one entry per path, so when the file's new content has
// another digest the entry cannot be for it (the edit of a loaded module is
// always such a miss), and it is not read and unpickled. Another process may have
// stored a matching entry meanwhile: that is only a hit missed.
std::unordered_map<std::string, std::string> &known_digests() {
    static auto &digests = immortal<std::unordered_map<std::string, std::string>>();
    return digests;
}

std::string path_text(py::handle path) { return py::str(path).cast<std::string>(); }

// Puts a foreign copy of a module's key among the children of its package's key.
void attach_to_package(py::handle manager, const std::string &module_name, const KeyPtr &key) {
    std::vector<std::string> parts = split_dotted(module_name);
    if (parts.size() == 1) return;
    std::string package;
    for (size_t i = 0; i + 1 < parts.size(); ++i) package += (i ? "." : "") + parts[i];
    py::object found = manager.attr("key_by_name")(package);
    if (found.is_none()) return;
    KeyPtr package_key = found.cast<KeyPtr>();
    package_key->append_child(key->clone(package_key, -1, FOREIGNER_TYPE_NAME));
    package_key->sort_children();
}

// Stores a module's whole key tree in the sources cache, once the import is over.
void store_key_tree(py::handle manager, py::handle path, const KeyPtr &key, const std::string &digest,
                    py::handle content) {
    py::object cache = manager.attr("disk_cache"), entry = py::cast(key), file = py::reinterpret_borrow<py::object>(path);
    // Pickling the tree takes about a millisecond per 4 kB of the file.
    double cost_ms = static_cast<double>(PyBytes_GET_SIZE(content.ptr())) / 4096;
    diagnostics::defer_store("sources " + path_text(file), cost_ms, [cache, entry, file, digest] {
        diagnostics::cache_store(cache, entry);
        known_digests()[path_text(file)] = digest;
    });
}

}  // namespace

// ---------------------------------------------------------------- the stored subtree

// A module key's subtree as the entry file held it (the pickled state `save`
// gives), and what it is read for. Its Python objects are let go with the GIL
// held: when the tree is read, or with the key.
struct ModuleKey::StoredTree {
    py::bytes tree;
    std::optional<TreeSource> source;  // none until the loading module gives it
    bool info_given = false;           // the key's Info record is the module's own
    bool reading = false;              // on the thread that holds the lock
};

namespace {

// Set while a module loads its key from the disk cache: the subtree stays stored.
thread_local bool keep_trees_stored = false;

constexpr const char *kStoredModuleKey = ModuleKey::kStoredForm;

// The whole tree of a module key from the state `save` gives.
std::shared_ptr<ModuleKey> restore_module_key(py::handle state) {
    if (!py::isinstance<py::tuple>(state) || py::len(state) == 0 ||
        !py::str(py::reinterpret_borrow<py::tuple>(state)[0]).equal(py::str("SourceModule.Key")))
        throw py::value_error("stored module key is malformed");
    return std::static_pointer_cast<ModuleKey>(SourceSymbol::restore(state));
}

// The lock that the first read of a stored tree holds: one for every module. A
// tree made again from its module's text reads the trees of the modules it
// imports from and of its package, so two threads reading two such trees at once
// (the program's import and a reload) would each hold one module's lock and wait
// for the other's.
py::object stored_tree_lock() {
    static py::object &lock = immortal<py::object>(trellic::imported_module("threading").attr("RLock")());
    return lock;
}

// The whole tree of a module key (`name`, `fullname`) from its stored subtree.
// The checks of a stored form throw pybind11's exceptions, which reach a caller
// of `__setstate__` (the load of an entry) as Python's: here too, so that a tree
// of another form (an earlier build's) is a failed load like an unreadable one.
std::shared_ptr<ModuleKey> read_stored_tree(py::handle tree, const std::string &name, const std::string &fullname) {
    try {
        std::shared_ptr<ModuleKey> whole = restore_module_key(diagnostics::read_kept_data(tree));
        if (whole->name != name || whole->fullname != fullname)
            throw py::value_error("stored tree is of another module");
        return whole;
    } catch (const py::builtin_exception &e) {
        e.set_error();
        throw py::error_already_set();
    }
}

}  // namespace

py::tuple ModuleKey::stored_state() const {
    py::module_ pickle = py::module_::import("pickle");
    py::object tree = pickle.attr("dumps")(save(), py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
    return py::make_tuple(kStoredModuleKey, name, fullname, original, origin, in_main_block, file, from_cache,
                          cache_key, md5, mtime, py::cast(used_names_), py::cast(star_imports_), tree);
}

std::shared_ptr<ModuleKey> ModuleKey::from_stored_state(py::handle state) {
    if (!py::isinstance<py::tuple>(state)) throw py::value_error("stored module key is malformed");
    py::tuple t = py::reinterpret_borrow<py::tuple>(state);
    if (t.size() != 14 || !py::str(t[0]).equal(py::str(kStoredModuleKey))) return restore_module_key(state);
    auto key = std::make_shared<ModuleKey>();
    key->name = stored_text(t[1], "name");
    key->fullname = stored_text(t[2], "fullname");
    key->original = stored_text(t[3], "original");
    key->origin = stored_text(t[4], "origin");
    key->file = stored_text(t[6], "file");
    key->cache_key = stored_text(t[8], "cache_key");
    key->md5 = stored_text(t[9], "md5");
    if (!py::isinstance<py::bool_>(t[5]) || !py::isinstance<py::bool_>(t[7]) || !py::isinstance<py::float_>(t[10]) ||
        !py::isinstance<py::list>(t[11]) || !py::isinstance<py::list>(t[12]) || !py::isinstance<py::bytes>(t[13]))
        throw py::value_error("stored module key is malformed");
    key->in_main_block = t[5].cast<bool>();
    key->from_cache = t[7].cast<bool>();
    key->mtime = t[10].cast<double>();
    for (py::handle n : t[11]) key->add_used_name(stored_text(n, "used name"));
    for (py::handle n : t[12]) key->add_star_import(stored_text(n, "star import"));
    key->info = std::make_shared<ModuleInfo>();
    key->stored_ = std::make_shared<StoredTree>();
    key->stored_->tree = t[13].cast<py::bytes>();
    key->unsettled_ = true;
    if (!keep_trees_stored) key->settle();
    return key;
}

void ModuleKey::read_tree_for(TreeSource source, InfoPtr module_info) {
    check(stored_ != nullptr && unsettled_);
    stored_->source = std::move(source);
    stored_->info_given = true;
    info = std::move(module_info);
}

bool ModuleKey::take_records(ModuleKey &other) {
    bool kept = adopt_children(other);
    exports_ = std::move(other.exports_);
    used_names_ = std::move(other.used_names_);
    star_imports_ = std::move(other.star_imports_);
    used_set_ = std::move(other.used_set_);
    star_set_ = std::move(other.star_set_);
    return kept;
}

void ModuleKey::settle_tree() {
    std::shared_ptr<StoredTree> stored = stored_;
    if (!stored) return;
    // A reader on another thread waits for the one reading the tree (the lock
    // is taken with the GIL released); the reading thread itself reads no
    // children until the tree is whole.
    std::optional<ModuleLock> lock;
    if (stored->source) lock.emplace(stored_tree_lock());
    // Under the lock: the keys whose trees are being made again from their texts
    // (innermost last), and those of them whose making read another of them before
    // it was whole (modules that import from each other): those are made once more
    // when all are, as a module's build at import is completed once its body ran.
    static auto &making = immortal<std::vector<ModuleKey *>>();
    static auto &unfinished = immortal<std::vector<std::pair<std::shared_ptr<ModuleKey>, TreeSource>>>();
    if (!unsettled_) return;
    if (stored->reading) {
        if (!making.empty() && making.back() != this) {
            auto reader = std::static_pointer_cast<ModuleKey>(making.back()->shared_from_this());
            if (std::none_of(unfinished.begin(), unfinished.end(), [&](const auto &u) { return u.first == reader; }))
                unfinished.emplace_back(reader, *reader->stored_->source);
        }
        return;
    }
    stored->reading = true;
    ScopeExit done([&] { stored->reading = false; });
    std::shared_ptr<ModuleKey> whole;
    bool rebuilt = false;
    try {
        whole = read_stored_tree(stored->tree, name, fullname);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || !stored->source) throw;
        // As when the entry could not be read on import: told the same way, and
        // the tree made from the text the module ran.
        diagnostics::tell_load_failure(stored->source->manager.attr("disk_cache"), e);
        making.push_back(this);
        ScopeExit made([] { making.pop_back(); });
        whole = SourceModule::build_detached(*stored->source);
        rebuilt = true;
    }
    bool joined = take_records(*whole);
    unsettled_ = false;
    stored_.reset();
    if (joined) sort_children();
    if (!stored->info_given) info = whole->info;
    if (stored->source) set_file_lines(stored->source->lines);
    if (rebuilt) {
        const TreeSource &source = *stored->source;
        from_cache = false;
        mtime = source.content_mtime;
        attach_to_package(source.manager, fullname, shared_from_this());
        store_key_tree(source.manager, source.path, shared_from_this(), md5, source.content);
    }
    if (!stored->source || !making.empty()) return;  // (the lists are read under the lock)
    while (!unfinished.empty()) {
        auto [key, source] = std::move(unfinished.back());
        unfinished.pop_back();
        if (key->take_records(*SourceModule::build_detached(source))) key->sort_children();
        key->set_file_lines(source.lines);
        store_key_tree(source.manager, source.path, key, key->md5, source.content);
    }
}

// ---------------------------------------------------------------- SourceModule

ModuleLock::ModuleLock(const SourceModule &module) : ModuleLock(module.rlock) {}

ModuleLock::ModuleLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

ModuleLock::~ModuleLock() {
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("releasing a source module's lock");
    }
}

SourceModule::~SourceModule() {
    // A large file's symbols and the syntax tree they hold nodes of are tens of
    // thousands of objects, and the last holder of a replaced version often lets
    // go of it inside a collection (its object tree is a cycle): they are freed
    // after the reload's collection, a piece at a time. Nothing in them refers
    // back to the module (their links to it are weak).
    try {
        for (SymbolPtr &child : children) utils::free_later(std::move(child));
        children.clear();
        child_nodes = py::object();
        utils::free_tree_later(node);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("freeing a source module");
    }
}

void SourceModule::post_init() {
    info = build_info();
    if (!prepared_info) analyse();
    static PyObject *const source_registry = interned("source_registry");
    manager = py::getattr(core::running_core(), source_registry);
    module = std::static_pointer_cast<SourceModule>(self());
    name = std::string(last_dotted_part(module_name));
}

std::shared_ptr<SourceModule> SourceModule::open(py::object path, std::string module_name, bool take_prepared) {
    auto made = std::make_shared<SourceModule>();
    made->path = std::move(path);
    made->module_name = std::move(module_name);
    made->take_prepared = take_prepared;
    static PyObject *const rlock = interned("RLock");
    made->rlock = py::getattr(trellic::imported_module("threading"), rlock)();
    made->post_init();
    return made;
}

std::shared_ptr<SourceModule> SourceModule::make_detached(const ModuleKey::TreeSource &source) {
    auto made = std::make_shared<SourceModule>();
    made->path = source.path;
    made->module_name = source.module_name;
    made->rlock = py::module_::import("threading").attr("RLock")();
    made->detached = true;
    made->content = source.content;
    made->content_mtime = source.content_mtime;
    made->info = made->new_info(source.lines);
    made->analyse();
    made->manager = source.manager;
    made->module = made;
    made->name = std::string(last_dotted_part(made->module_name));
    return made;
}

std::shared_ptr<ModuleKey> SourceModule::build_detached(const ModuleKey::TreeSource &source) {
    std::shared_ptr<SourceModule> made = make_detached(source);
    made->parse_text(diagnostics::file_digest(made->content).cast<std::string>());
    made->build_children();
    return std::static_pointer_cast<ModuleKey>(made->key);
}

InfoPtr SourceModule::build_info() {
    SourceFile file = read_source_bytes(path);
    content = file.data;
    content_mtime = file.mtime;
    // The bytes the model made ahead was made from: its record holds their lines, analysed.
    if (take_prepared) {
        auto at = prepared_models().find(path_text(path));
        if (at != prepared_models().end() && at->second->module_name == module_name &&
            at->second->content.equal(content)) {
            prepared_info = true;
            return at->second->info;
        }
    }
    return new_info(source_lines(file.data, path, true));
}

void SourceModule::analyse() {
    BlockInfo &b = block_info();
    b.lineno = 1;
    b.start_line = 1;
    b.header_line = 1;
    b.indent = "";
    b.body_indent = "";
    b.end_line = static_cast<long>(b.file_lines->size());
    build_line_spans();
}

py::list SourceModule::read_lines() const {
    SourceFile file = read_source_file(path);
    return file.lines->slice(0, file.lines->size());
}

KeyPtr SourceModule::make_key(std::string key_name, std::string key_fullname, InfoPtr key_info, std::string origin) {
    auto k = make_key_record<KeyedKey>(std::move(key_name), std::move(key_fullname), std::move(key_info),
                                       std::move(origin));
    k->in_main_block = in_main_block;
    return k;
}

ModuleKey &SourceModule::module_key() const {
    auto *k = dynamic_cast<ModuleKey *>(key.get());
    check(k != nullptr);
    return *k;
}

namespace {

// Each file's last parse: a save parses only the statements it changed or moved.
utils::ParseMemo &parse_memo(py::handle path) {
    static auto &memos = immortal<std::unordered_map<std::string, utils::ParseMemo>>();
    return memos[path_text(path)];
}

}  // namespace

std::optional<EarlyParse> parse_ahead(py::handle path, const std::function<void()> &between) {
    SourceFile file;
    try {
        file = read_source_file(path, false);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    py::str source(dedent(file.lines->join(0, static_cast<std::int64_t>(file.lines->size()))));
    // Parsed into a copy: a text that does not parse (a save half written) would
    // empty the memo, and another parse of the file may be using it.
    utils::ParseMemo &memo = parse_memo(path);
    if (memo.busy) return std::nullopt;
    utils::ParseMemo trial;
    between();
    trial.statements = memo.statements;
    between();
    py::object tree;
    try {
        // Smaller pieces than the build's: a stop waits for at most one of them.
        tree = utils::parse_module_in_pieces(source, py::str(path), utils::kParsePieceLines / 4, between, true, &trial);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (memo.busy) return std::nullopt;
    memo.statements.swap(trial.statements);
    return EarlyParse{tree, file.lines, file.data, file.mtime};
}

namespace {

// How long the last first part of each file's model took to build, in seconds.
std::unordered_map<std::string, double> &first_part_costs() {
    static auto &costs = immortal<std::unordered_map<std::string, double>>();
    return costs;
}

}  // namespace

void discard_prepared_model(py::handle path) { discard_prepared_model(path_text(path)); }

void discard_prepared_model(const std::string &path) {
    auto &models = prepared_models();
    auto at = models.find(path);
    if (at == models.end()) return;
    std::shared_ptr<SourceModule> dropped = std::move(at->second);
    models.erase(at);
}

void prepare_model(py::handle path, const std::string &module_name, const EarlyParse &parsed, double seconds_left,
                   const std::function<void()> &between) {
    discard_prepared_model(path);
    std::string file = path_text(path);
    // (One that would not be done in time is not begun.)
    auto cost = first_part_costs().find(file);
    if (cost == first_part_costs().end() || cost->second >= seconds_left) return;
    // No registry: a step that would read one fails, and nothing is kept.
    std::shared_ptr<SourceModule> made = SourceModule::make_detached(
        {parsed.lines, py::none(), py::module_::import("pathlib").attr("Path")(file), module_name, parsed.content,
         parsed.mtime});
    try {
        made->make_module_key(diagnostics::file_digest(made->content).cast<std::string>());
        made->node = parsed.tree;
        made->child_nodes = made->node.attr("body");
        made->between_ = &between;
        made->build_first_part();
        made->between_ = nullptr;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    prepared_models()[file] = std::move(made);
}

std::shared_ptr<SourceModule> SourceModule::take_prepared_model() {
    if (!prepared_info) return nullptr;
    auto &models = prepared_models();
    auto at = models.find(path_text(path));
    if (at == models.end()) return nullptr;
    std::shared_ptr<SourceModule> ready = std::move(at->second);
    models.erase(at);
    if (ready->module_name != module_name || !ready->content.equal(content)) return nullptr;
    ready->path = path;
    ready->manager = manager;
    ready->detached = false;
    ready->content_mtime = content_mtime;
    ready->adopting_ = true;
    return ready;
}

void SourceModule::adopt_prepared(const std::string &digest) {
    adopting_ = false;
    ModuleLock lock(*this);
    ModuleKey &k = module_key();
    k.md5 = digest;
    k.mtime = content_mtime;
    attach_to_package();
    register_key();
}

void SourceModule::drop_first_part() {
    adopting_ = false;
    for (SymbolPtr &child : children) utils::free_later(std::move(child));
    children.clear();
    child_nodes = py::object();
    utils::free_tree_later(node);
    node = py::object();
    key = nullptr;
    processed = false;
}

void SourceModule::between_statements() {
    if (between_)
        (*between_)();
    else
        utils::let_other_threads_run();
}

void SourceModule::make_module_key(const std::string &digest) {
    auto k = make_key_record<ModuleKey>(name_text(), module_name, info, kTypeName);
    k->file = py::str(path).cast<std::string>();
    py::object entry = cache_entry_class();
    k->cache_key = entry.attr("cache_key_for")(path).cast<std::string>();
    k->md5 = digest;
    k->mtime = content_mtime;
    key = k;
}

void SourceModule::build_first_part() {
    KindSet first_pass;
    for (const char *kind : {"SourceFunction", "SourceClass", "SourceAssign"})
        if (const KindInfo *info = kind_by_name(kind)) first_pass.push_back(info->type);
    auto started = std::chrono::steady_clock::now();
    process(&first_pass);
    first_part_costs()[path_text(path)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

py::object SourceModule::load(const std::string &digest) {
    const std::string &file = path_key();
    auto known = known_digests().find(file);
    if (known != known_digests().end() && known->second != digest) return py::none();
    static PyObject *const disk_cache = interned("disk_cache");
    py::object cached = diagnostics::cache_load(py::getattr(manager, disk_cache), path, py::str(digest));
    if (cached.is_none()) return cached;
    auto *k = py::isinstance<ModuleKey>(cached) ? &cached.cast<ModuleKey &>() : nullptr;
    // A tree stored under other names (the file was loaded as another module then),
    // or for other bytes than the ones this module read, does not describe this module.
    if (!k || k->fullname != module_name || k->name != name_text()) return py::none();
    known_digests()[file] = k->md5;
    if (k->md5 != digest) return py::none();
    return cached;
}

const std::string &SourceModule::path_key() const {
    if (!path_text_of_.is(path)) {
        path_text_ = path_text(path);
        path_text_of_ = path;
    }
    return path_text_;
}

void SourceModule::register_key() { register_source_key(manager, py::cast(key), path); }

void SourceModule::parse_source() {
    if (diagnostics::log_enabled(diagnostics::LEVEL_DEBUG))
        diagnostics::log_debug(py::str("Preprocessing source " + shown_path(path)));
    utils::let_other_threads_run();  // reading a large file comes after the reload's steps before
    std::string digest = diagnostics::file_digest(content).cast<std::string>();
    py::object cached;
    {
        // The key's subtree is read when something first needs it.
        keep_trees_stored = true;
        ScopeExit done([] { keep_trees_stored = false; });
        cached = load(digest);
    }
    if (!trellic::release_build() &&
        py::bool_(trellic::build_settings().attr("dev").attr("raise_source_process_error")))
        raise_error(PyExc_RuntimeError, "Source process error");
    if (!cached.is_none()) {
        if (adopting_) drop_first_part();
        if (!detached) discard_prepared_model(path_key());
        key = cached.cast<KeyPtr>();
        ModuleKey &k = module_key();
        if (k.tree_stored())
            k.read_tree_for({info->file_lines, manager, path, module_name, content, content_mtime}, info);
        else
            key->set_file_lines(info->file_lines);
        register_key();
        processed = true;
        tree_built = true;
        return;
    }
    parse_text(digest);
}

void SourceModule::parse_text(const std::string &digest) {
    if (adopting_) {
        adopt_prepared(digest);
        return;
    }
    // Any other build of the file drops what was made ahead for it.
    if (!detached) discard_prepared_model(path_key());
    {
        ModuleLock lock(*this);
        make_module_key(digest);
        if (!detached) {
            // Joined to its package before it is filed: a package key whose tree is
            // still stored reads it now, and one that has to be made from its text
            // again imports from the module's registered key, not from this empty one.
            attach_to_package();
            register_key();
        }
        py::object guard = trellic::import("diagnostics.errors").attr("guard_user_code")();
        with_context(guard, [&] {
            py::object source = py::str(block_info().source());
            // A large file parsed in one call would hold the interpreter for
            // long: the program's threads get their turns between pieces. The
            // tree is kept as long as this version of the file is (the symbols
            // hold its nodes): it stays out of the collector.
            if (incremental_reload()) {
                node = utils::parse_module_in_pieces(source, py::str(path), utils::kParsePieceLines,
                                                     [] { utils::let_other_threads_run(); }, true,
                                                     &parse_memo(path));
            } else {
                node = utils::parse_ast(source, py::str(path), py::str("exec"));
                utils::untrack_tree(node);
            }
            child_nodes = node.attr("body");
        });
    }
    build_first_part();
}

void SourceModule::build_children() {
    if (module_key().from_cache) return;
    // A file that failed to parse has no tree to complete, and its empty key tree
    // must not enter the disk cache as if the file had no definitions.
    if (!node) return;
    building = true;
    ModuleLock lock(*this);
    {
        ScopeExit cleanup([&] { building = false; });
        if (diagnostics::log_enabled(diagnostics::LEVEL_DEBUG))
            diagnostics::log_debug(py::str("Processing source " + shown_path(path)));
        try {
            process(nullptr);
        } catch (py::error_already_set &e) {
            if (!is_source_tree_error(e)) throw;
        }
        read_all_names();
        resolve_references();
        // A large module's sort and store are steps of their own.
        utils::let_other_threads_run();
        key->sort_children();
        utils::let_other_threads_run();
        store();
    }
    tree_built = true;
}

void SourceModule::attach_to_package() { source::attach_to_package(manager, module_name, key); }

void SourceModule::read_all_names() {
    ModuleKey &k = module_key();
    std::vector<std::pair<std::string, KeyPtr>> names;
    for (const KeyPtr &c : k.children()) names.emplace_back(c->name, c);
    if (node) {
        py::module_ ast = py::module_::import("ast");
        py::handle assign = ast.attr("Assign"), name_class = ast.attr("Name"), list_class = ast.attr("List");
        SymbolPtr me = self();
        for (py::handle statement : node.attr("body")) {
            utils::let_other_threads_run();  // a large module has many statements
            if (!py::isinstance(statement, assign)) continue;
            py::object targets = statement.attr("targets");
            if (py::len(targets) != 1) continue;
            py::object target = targets[py::int_(0)];
            py::object value = statement.attr("value");
            if (!py::isinstance(target, name_class) || target.attr("id").cast<std::string>() != "__all__" ||
                !py::isinstance(value, list_class))
                continue;
            names.clear();
            for (py::handle element : value.attr("elts")) {
                SymbolPtr symbol = make_child(element, me);
                auto *constant = dynamic_cast<SourceConstant *>(symbol.get());
                // Names are text; any other literal names nothing.
                if (!constant || !py::isinstance<py::str>(constant->value)) continue;
                if (KeyPtr found = k.lookup(constant->value.cast<std::string>())) {
                    auto at = std::find_if(names.begin(), names.end(), [&](auto &e) { return e.first == found->name; });
                    if (at != names.end())
                        at->second = found;
                    else
                        names.emplace_back(found->name, found);
                }
            }
        }
    }
    k.set_exports(std::move(names));
}

std::string SourceModule::relative_import_base(long level) const {
    if (level <= 0) return module_name;
    std::vector<std::string> parts = split_dotted(module_name);
    bool package = py::str(path.attr("name")).cast<std::string>() == "__init__.py";
    long drop = package ? level - 1 : level;
    long keep = static_cast<long>(parts.size()) - drop;
    std::string out;
    for (long i = 0; i < keep; ++i) out += (i ? "." : "") + parts[i];
    return out;
}

void SourceModule::store() {
    if (module_key().from_cache || detached) return;
    store_key_tree(manager, path, key, module_key().md5, content);
}

// ---------------------------------------------------------------- Python side

namespace {

py::object pathlib_path(const std::string &text) { return py::module_::import("pathlib").attr("Path")(text); }

}  // namespace

void define_source_module(py::module_ &m) {
    py::object module = bind_class<SourceModule, SourceBlock, std::shared_ptr<SourceModule>>(
        m, "SourceModule", [](auto &cls) {
            cls.def(py::init([](py::object path, std::string module_name) {
                        return SourceModule::open(std::move(path), std::move(module_name));
                    }),
                    py::arg("path"), py::arg("module_name"))
                .def_readonly("path", &SourceModule::path)
                .def_readonly("module_name", &SourceModule::module_name)
                .def_readonly("manager", &SourceModule::manager)
                .def_readonly("rlock", &SourceModule::rlock)
                .def_readwrite("building", &SourceModule::building)
                .def("__post_init__", &SourceModule::post_init)
                .def("build_info", &SourceModule::build_info)
                .def("make_key", &SourceModule::make_key, py::arg("name"), py::arg("fullname"),
                     py::arg("info").none(false), py::arg("origin"))
                .def("read_lines", &SourceModule::read_lines)
                .def("analyse", &SourceModule::analyse)
                .def("add_used_name", &SourceModule::add_used_name, py::arg("fullname"))
                .def("parse_source", &SourceModule::parse_source)
                .def("register", &SourceModule::register_key)
                .def("build_key", &SourceModule::build_key)
                .def("attach_key", &SourceModule::attach_key)
                .def("build_children", &SourceModule::build_children)
                .def("attach_to_package", &SourceModule::attach_to_package)
                .def_property_readonly("fullname", &SourceModule::fullname)
                .def("read_all_names", &SourceModule::read_all_names)
                .def("relative_import_base", &SourceModule::relative_import_base, py::arg("level"))
                .def("__hash__", [](const SourceModule &self) { return py::hash(py::str(self.module_name)); })
                .def("__eq__",
                     [](const SourceModule &self, py::handle other) {
                         return py::isinstance<SourceModule>(other) &&
                                other.cast<const SourceModule &>().module_name == self.module_name;
                     })
                .def("__repr__", &SourceModule::fullname)
                .def("store", &SourceModule::store)
                .def("load", &SourceModule::load);
            bind_ast_type(cls, {"Module"});
            cls.attr("TYPE_NAME") = SourceModule::kTypeName;
        });
    {
        KindInfo kind;
        kind.type = typeid(SourceModule);
        kind.python_name = "SourceModule";
        kind.ast_types = {"Module"};
        register_kind_info(std::move(kind));  // no `create`: a module is only ever the root
    }
    bind_info<ModuleInfo, BlockInfo>(module, [](auto &) {});

    bind_class<ModuleKey, BlockKey, std::shared_ptr<ModuleKey>>(module, "Key", [](auto &cls) {
        // Stored with its subtree pickled apart (see ModuleKey).
        cls.def(py::pickle([](const ModuleKey &self) { return self.stored_state(); },
                           [](const py::tuple &state) { return ModuleKey::from_stored_state(state); }));
        bind_key_common(cls, []() -> KeyPtr { return std::make_shared<ModuleKey>(); }, "SourceModule.Key");
        cls.def(py::init([](py::object file, py::object path, std::string name, std::string fullname, InfoPtr info,
                            std::string origin) {
                    py::object given = file.is_none() ? path : file;
                    if (given.is_none()) throw py::type_error("a module key needs its file");
                    auto k = make_key_record<ModuleKey>(std::move(name), std::move(fullname), std::move(info),
                                                        std::move(origin));
                    k->file = py::str(given).cast<std::string>();
                    py::object self = py::cast(k);
                    // The cache-entry fields, as a new cache entry has them: from the file as it is now.
                    cache_entry_class().attr("__post_init__")(self);
                    return k;
                }),
                py::kw_only(), py::arg("file") = py::none(), py::arg("path") = py::none(), py::arg("name"),
                py::arg("fullname"), py::arg("info").none(false), py::arg("origin"))
            .def_property(
                "file", [](const ModuleKey &self) { return pathlib_path(self.file); },
                [](ModuleKey &self, py::handle value) { self.file = py::str(value).cast<std::string>(); })
            .def_property_readonly("path", [](const ModuleKey &self) { return pathlib_path(self.file); })
            .def_readwrite("from_cache", &ModuleKey::from_cache)
            .def_readwrite("cache_key", &ModuleKey::cache_key)
            .def_readwrite("md5", &ModuleKey::md5)
            .def_readwrite("mtime", &ModuleKey::mtime)
            .def_property_readonly("exports",
                                   [](const ModuleKey &self) {
                                       py::dict out;
                                       for (const auto &[n, k] : self.exports()) out[py::str(n)] = k;
                                       return out;
                                   })
            .def_property_readonly("used_names",
                                   [](const ModuleKey &self) {
                                       py::set out;
                                       for (const std::string &n : self.used_names()) out.add(py::str(n));
                                       return out;
                                   })
            .def_property_readonly("star_imports", [](const ModuleKey &self) {
                py::set out;
                for (const std::string &n : self.star_imports()) out.add(py::str(n));
                return out;
            });
        // The change test under the names other parts use for it.
        py::cpp_function changed([](py::object self) { return self.attr("is_outdated"); });
        py::object property = py::module_::import("builtins").attr("property");
        cls.attr("has_changed") = property(changed);
        cls.attr("is_changed") = property(changed);
        // A module key is also the disk-cache entry of its file: the entry class's
        // change test and digests apply to it, and the cache may read it back.
        py::object entry = cache_entry_class();
        cls.attr("__bases__") = py::make_tuple(cls.attr("__bases__")[py::int_(0)], entry);
        diagnostics::allow_pickled_class(cls);
    });
}

}  // namespace trellic::source
