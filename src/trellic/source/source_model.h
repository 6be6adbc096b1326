// The source model: one parsed Python file as two trees.
//
// * The key tree: small records (`SourceSymbol` and the kinds' `Key` classes) that
//   stand for the named definitions of a file across its versions, each holding an
//   Info record of plain data (strings, numbers, the file's shared lines). It keeps
//   no Python objects, is what the rest of the tool reads and is what the disk cache
//   stores.
// * The working tree: the symbols built from the syntax tree (`SourceContainer` and
//   its kinds). They hold the `ast` nodes and exist only while a file is built.
//
// Every class here is visible from Python as a class of
// `kavesto.trellic.source.source_model`. The kinds (one per syntax construct) are
// C++ classes derived from `AstSymbol`, `KeyedSymbol` or `SourceBlock`; each one is
// bound with `bind_kind` and registered with `register_kind`, and the kind map
// (`AST_KIND_MAP`) is built from the registrations, in their order, once every
// part of the module has run.
//
// All of this runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include "trellic/pyclass.h"

namespace trellic::source {

namespace py = pybind11;

// The dotted name of the module that holds every class of the source model.
inline constexpr const char *kModelModule = "source.source_model";

// ------------------------------------------------------------------ errors

// A failed internal check: raises Python's AssertionError (never aborts).
[[noreturn]] void fail_assertion();
inline void check(bool condition) {
    if (!condition) fail_assertion();
}
// Raises `SourceTreeError` (no message): an import reached a module that is being built.
[[noreturn]] void raise_source_tree_error();
// Whether a caught Python error is a `SourceTreeError`.
bool is_source_tree_error(const py::error_already_set &error);
// Raises AttributeError for a record field that has no value yet.
[[noreturn]] void raise_unset(const char *field);
// The text of a field read back from a stored tree; ValueError when it is not text.
std::string stored_text(py::handle value, const char *what);

// `registry.add_module(path=path, fullname=fullname)` and `module.parse_source()`
// of a module's import: the source registry's and source module's own methods
// called from C++ when the objects are of those classes themselves, the Python
// call otherwise.
py::object add_source_module(py::object registry, py::object path, py::str fullname);
void parse_source_module(py::object module);
// `registry.register(key, path)` and `module.build_children()`, the same way.
void register_source_key(py::object registry, py::object key, py::object path);
void build_source_children(py::object module);

// ------------------------------------------------------------------ file lines

// The lines of one file, each with its line end ("\n" only; the last line may have
// none), in UTF-8. One object is shared by every Info record of a file. Python sees
// it as a read-only sequence of str (`FileLines`); positions and lengths inside
// lines are counted in code points.
struct FileLines {
    std::vector<std::string> text;
    std::vector<std::int64_t> widths;  // code points of each line

    FileLines() = default;
    explicit FileLines(std::vector<std::string> lines);
    // Splits UTF-8 text after every "\n".
    static std::shared_ptr<FileLines> split(std::string_view text);
    // From a Python sequence of str (shares a FileLines given as such).
    static std::shared_ptr<FileLines> from_python(py::handle sequence);
    size_t size() const { return text.size(); }
    // Lines [first, last) (0-based), clamped to the file, joined.
    std::string join(std::int64_t first, std::int64_t last) const;
    py::list slice(std::int64_t first, std::int64_t last) const;
};
using LinesPtr = std::shared_ptr<FileLines>;
LinesPtr empty_lines();

// ------------------------------------------------------------------ text helpers

std::int64_t code_points(std::string_view utf8);
// Python's `str.rstrip()` and `str.strip()` (Unicode whitespace) on UTF-8.
std::string_view rstrip(std::string_view utf8);
std::string_view strip(std::string_view utf8);
// Removes the margin of leading blanks and tabs common to every line that has other
// characters; lines that do not start with the margin (blank ones) stay as they are.
std::string dedent(std::string_view utf8);
// Splits at "\n", keeping the ends.
std::vector<std::string_view> split_keep_ends(std::string_view utf8);
std::vector<std::string> split_dotted(std::string_view name);
// The last part of a dotted name (`split_dotted(name).back()`).
inline std::string_view last_dotted_part(std::string_view name) { return name.substr(name.rfind('.') + 1); }
// A byte that can be part of a name in source text (non-ASCII bytes count).
bool is_word_char(unsigned char c);
// Whether a word is a string literal's prefix ("r", "b", "f", "rb", ...).
bool is_string_prefix(std::string_view word);
std::u32string to_u32(std::string_view utf8);

// ------------------------------------------------------------------ Info records

// The base of every Info record: the file's lines and the symbol's line.
struct BaseInfo {
    LinesPtr file_lines;
    std::optional<long> lineno;

    explicit BaseInfo(LinesPtr lines = empty_lines()) : file_lines(std::move(lines)) {}
    virtual ~BaseInfo() = default;

    // The qualified name of the record's Python class; it names the record in a
    // stored key tree.
    virtual const char *record_name() const { return "BaseInfo"; }
    // The record's fields other than `file_lines` that have a value, by name.
    virtual void save_fields(py::dict &state) const;
    // Sets one field from a stored state; false for a name the record does not have.
    virtual bool load_field(const std::string &name, py::handle value);
    // Sets every field found in `state`; an unknown name raises ValueError.
    void load_fields(const py::dict &state);
    // Field-by-field equality for records of one class (`file_lines` included).
    virtual bool same_fields(const BaseInfo &other) const;

    long line() const {
        if (!lineno) raise_unset("lineno");
        return *lineno;
    }
};
using InfoPtr = std::shared_ptr<BaseInfo>;

// The Info record of the working symbols (`SourceContainer.Info`).
struct ContainerInfo : BaseInfo {
    using BaseInfo::BaseInfo;
    const char *record_name() const override { return "SourceContainer.Info"; }
};

// One body line of a block: [start, end) in the body text -> its line in the file.
struct LineSpan {
    std::int64_t start;
    std::int64_t end;
    long line;
};

// The Info record of a block (`SourceBlock.Info`): its line ranges and indentation.
struct BlockInfo : ContainerInfo {
    std::optional<long> start_line, header_line, end_line;
    std::optional<std::vector<LineSpan>> line_spans;
    std::optional<std::string> indent, body_indent;
    bool one_liner = false;

    using ContainerInfo::ContainerInfo;
    const char *record_name() const override { return "SourceBlock.Info"; }
    void save_fields(py::dict &state) const override;
    bool load_field(const std::string &name, py::handle value) override;
    bool same_fields(const BaseInfo &other) const override;

    long start() const;   // start_line, or AttributeError
    long header() const;  // header_line, or AttributeError
    long end() const;     // end_line, or AttributeError
    const std::vector<LineSpan> &spans() const;

    std::vector<long> lines_in_range(double start, double end) const;
    std::string body_source() const;
    std::string header_source() const;
    py::list body_lines() const;
    py::list header_lines() const;
    // The block's whole text (decorators, header and body); the module's is dedented.
    virtual std::string source() const;
    virtual py::list lines() const;
};

// Makes an empty record of a registered Info class by its record name.
using InfoFactory = InfoPtr (*)();
void register_info_record(const char *name, InfoFactory factory);
InfoPtr new_info_record(const std::string &name);

// ------------------------------------------------------------------ keys

// The identity record of the source model. Keys of equal full name are equal and
// hash alike; children are kept by name in insertion order.
struct SourceSymbol : std::enable_shared_from_this<SourceSymbol> {
    std::string name;
    std::string fullname;
    InfoPtr info;
    std::string original;
    std::string origin;
    bool in_main_block = false;
    std::weak_ptr<SourceSymbol> parent;
    // The body (a working symbol's serial) whose definition made this key; 0 for a
    // key that is not a definition's. Working state of a build, never stored.
    std::uint64_t body = 0;

    SourceSymbol() = default;
    virtual ~SourceSymbol() = default;
    // The four constructor fields; `original` becomes `fullname`.
    void init(std::string name, std::string fullname, InfoPtr info, std::string origin);

    virtual const char *record_name() const { return "SourceSymbol"; }

    const std::vector<std::shared_ptr<SourceSymbol>> &children() const {
        settle();
        return children_;
    }
    std::shared_ptr<SourceSymbol> child(const std::string &name) const;
    void append_child(const std::shared_ptr<SourceSymbol> &key);
    // Appends the key of a definition made in `body`. A present child of the same
    // full name that a definition of the same body made is replaced (a later def,
    // class or assignment is the live one); any other keeps its place.
    void append_definition(const std::shared_ptr<SourceSymbol> &key, std::uint64_t body);
    void sort_children();
    std::shared_ptr<SourceSymbol> lookup(std::string_view dotted) const;
    void set_file_lines(const LinesPtr &lines);
    std::shared_ptr<SourceSymbol> root();
    std::string relative_name();
    bool is_foreign() const;
    bool equals(const SourceSymbol &other) const { return fullname == other.fullname; }
    std::shared_ptr<SourceSymbol> clone(const std::shared_ptr<SourceSymbol> &new_parent, long line,
                                        std::string origin) const;

    // Stored form: the subtree as plain Python data (no parent), and back.
    py::tuple save() const;
    static std::shared_ptr<SourceSymbol> restore(py::handle state);
    // Fields a derived key stores besides the symbol fields (none here).
    virtual py::object save_extra() const { return py::none(); }
    virtual void load_extra(py::handle) {}

   protected:
    // Set while a module key read from the disk cache still keeps its stored
    // subtree (see ModuleKey): whatever reads the children reads that first.
    bool unsettled_ = false;
    void settle() const {
        if (unsettled_) const_cast<SourceSymbol *>(this)->settle_tree();
    }
    virtual void settle_tree() {}
    // Takes the children of `other` (a root restored apart) as its own. Those it
    // has already (what joined it meanwhile: a submodule's copy) and `other` has
    // no child of that name for stay, after them; true when there were any.
    bool adopt_children(SourceSymbol &other);
    void load_common(const py::tuple &state);

   private:
    void reindex();
    std::vector<std::shared_ptr<SourceSymbol>> children_;
    std::unordered_map<std::string, size_t> index_;        // by name
    std::unordered_map<std::string, size_t> by_fullname_;  // by full name
};
using KeyPtr = std::shared_ptr<SourceSymbol>;

// The key record a Python object is, as `py::isinstance<SourceSymbol>` and
// `cast<const SourceSymbol &>` find it, or null for any other object. The
// record class's binding is looked up once, where pybind11 looks it up by the
// type's name at every check and cast (code that runs per member asks often).
const SourceSymbol *key_of(py::handle obj);

// `key.fullname` and `key.relative_name` of a key record, read in C++ when the
// record's class reads them as the base record does (else through Python).
std::pair<std::string, std::string> key_names(py::handle obj);

// `KeyedSymbol.Key`: the key of a keyed working symbol.
struct KeyedKey : SourceSymbol {
    const char *record_name() const override { return "KeyedSymbol.Key"; }
};

using KeyFactory = KeyPtr (*)();
void register_key_record(const char *name, KeyFactory factory);
KeyPtr new_key_record(const std::string &name);

template <typename K>
std::shared_ptr<K> make_key_record(std::string name, std::string fullname, InfoPtr info, std::string origin) {
    auto key = std::make_shared<K>();
    key->init(std::move(name), std::move(fullname), std::move(info), std::move(origin));
    return key;
}

extern const char *const FOREIGNER_TYPE_NAME;  // "Foreigner"

// ------------------------------------------------------------------ working symbols

class SourceModule;
class SourceContainer;
using SymbolPtr = std::shared_ptr<SourceContainer>;

// What a working symbol is, besides its C++ class.
enum Trait : unsigned {
    kKeyed = 1u << 0,     // has a key (`KeyedSymbol`)
    kAst = 1u << 1,       // made from a syntax node (`AstSymbol`)
    kNamed = 1u << 2,     // has a name that takes part in full names (`NamedSymbol`)
    kFunction = 1u << 3,  // a `SourceFunction` (or derived)
    kClass = 1u << 4,     // a `SourceClass`
    kModule = 1u << 5,    // a `SourceModule`
    kDict = 1u << 6,      // a `SourceDict`
    kList = 1u << 7,      // a `SourceList` (a `SourceTuple` too)
    kConstant = 1u << 8,  // a `SourceConstant`
};
inline constexpr unsigned kScopeTraits = kClass | kModule | kDict | kList | kFunction;

// A set of kinds compared by exact class (the `AST_TYPE` filter of `process`).
using KindSet = std::vector<std::type_index>;

// Empty bases that give the Python classes `KeyedSymbol` and `NamedSymbol` to the
// kinds that have a key or a name. (Their hooks live in SourceContainer: every
// symbol's C++ object starts with its SourceContainer, which pybind11's shared_ptr
// holders rely on.)
struct KeyedMarker {};
struct NamedMarker {};

// The base of every symbol built from a source file. The hooks of the keyed,
// syntax-node and named symbols all live here; `traits()` tells which a kind has.
class SourceContainer : public std::enable_shared_from_this<SourceContainer> {
   public:
    SourceContainer();
    virtual ~SourceContainer() = default;

    // --- what the kind is
    virtual unsigned traits() const = 0;
    // TYPE_NAME, or nullptr for a class that has none.
    virtual const char *type_name() const { return nullptr; }
    bool has(unsigned trait) const { return (traits() & trait) != 0; }

    // --- fields
    std::weak_ptr<SourceModule> module;
    std::weak_ptr<SourceContainer> parent;
    std::vector<SymbolPtr> children;
    bool in_main_block = false;
    InfoPtr info;
    bool processed = false;
    KeyPtr key;                       // keyed symbols
    std::optional<std::string> name;  // named symbols, once the kind set it
    py::object node;                  // syntax-node symbols
    py::object child_nodes;           // syntax-node symbols: a list of nodes
    const std::uint64_t serial;       // unique in the process: tells one body from another

    std::shared_ptr<SourceModule> module_ptr() const;  // AssertionError when gone
    SymbolPtr parent_ptr() const { return parent.lock(); }
    const std::string &name_text() const;  // AttributeError when unset

    // --- construction
    // Runs once the constructor fields are set (`__post_init__`).
    virtual void post_init();
    virtual InfoPtr build_info();
    // A new, empty Info record of the kind's own Info class.
    virtual InfoPtr new_info(LinesPtr lines) const { return std::make_shared<ContainerInfo>(std::move(lines)); }
    virtual void analyse();

    // --- processing
    bool all_processed() const;
    bool in_function() const;
    virtual void build_child_symbols() {}
    virtual void ensure_key();
    void process(const KindSet *filter = nullptr);
    virtual void resolve_references();
    virtual std::string fullname() const;
    void append_child(SymbolPtr child) { children.push_back(std::move(child)); }
    SymbolPtr enclosing_scope() const;

    // --- keyed symbols
    virtual void build_key() {}
    // A new key of the kind's own Key class.
    virtual KeyPtr new_key() const { return std::make_shared<KeyedKey>(); }
    virtual KeyPtr make_key(std::string name, std::string fullname, InfoPtr info, std::string origin);
    virtual void attach_key();

    // --- syntax-node symbols
    virtual void collect_child_nodes() {}
    virtual void read_line_info();
    // May return nullptr: nothing is made for that node.
    virtual SymbolPtr make_child(py::handle ast_node, const SymbolPtr &parent);
    std::shared_ptr<SourceContainer> self() { return shared_from_this(); }
};

// The syntax-node symbols.
class AstSymbol : public SourceContainer {
   public:
    AstSymbol();
    unsigned traits() const override { return kAst; }
    void post_init() override;  // collect_child_nodes, then the container's step
    void analyse() override;    // read_line_info
    void build_child_symbols() override;
};

// The kind of every syntax node that no kind declares.
class UnknownSyntax : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "UnknownSyntax";
    const char *type_name() const override { return kTypeName; }
    void attach_key() override {}
};

// The base of the expression kinds that carry a name.
class ExpressionSymbol : public AstSymbol, public NamedMarker {
   public:
    unsigned traits() const override { return kAst | kNamed; }
};

// ------------------------------------------------------------------ kinds

// One registered symbol kind.
struct KindInfo {
    std::type_index type = typeid(void);
    std::string python_name;             // "SourceFunction"
    std::vector<std::string> ast_types;  // names of `ast` classes ("FunctionDef")
    SymbolPtr (*create)() = nullptr;     // a default-constructed symbol of the kind
    PyObject *python_class = nullptr;    // borrowed from the module (kept alive there)
};

// Registers a concrete kind for the kind map, in declaration order. `ast_types` are
// names of classes of the `ast` module. Registering a type again does nothing.
template <typename T>
void register_kind(const char *python_name, std::vector<std::string> ast_types);
void register_kind_info(KindInfo info);
// The kind of a syntax node: exact class, else UnknownSyntax.
const KindInfo &kind_for_node(py::handle ast_node);
// The registered kind of a C++ type, or nullptr.
const KindInfo *kind_by_type(std::type_index type);
// The registered kind of a Python class name ("SourceAssign"), or nullptr.
const KindInfo *kind_by_name(std::string_view python_name);
// Constructs a kind from a node: sets module, node and parent, then runs post_init.
SymbolPtr construct_kind(const KindInfo &kind, const std::shared_ptr<SourceModule> &module, py::handle node,
                         const SymbolPtr &parent);

template <typename T>
void register_kind(const char *python_name, std::vector<std::string> ast_types) {
    KindInfo info;
    info.type = typeid(T);
    info.python_name = python_name;
    info.ast_types = std::move(ast_types);
    info.create = []() -> SymbolPtr { return std::make_shared<T>(); };
    register_kind_info(std::move(info));
}

// ------------------------------------------------------------------ blocks

// `SourceBlock.Key`.
struct BlockKey : KeyedKey {
    const char *record_name() const override { return "SourceBlock.Key"; }
};

// A statement that owns a run of lines: def, class, and the module.
class SourceBlock : public AstSymbol, public KeyedMarker, public NamedMarker {
   public:
    unsigned traits() const override { return kKeyed | kAst | kNamed; }
    // The keyword that opens the block's header ("def", "class").
    virtual const char *keyword() const { return nullptr; }

    void post_init() override;  // base step, then the name from the node
    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<BlockInfo>(std::move(lines)); }
    KeyPtr new_key() const override { return std::make_shared<BlockKey>(); }
    void analyse() override;
    void build_key() override;

    // The steps of the analysis.
    void cut_block();
    void find_header_line();
    void find_header_end();
    void build_line_spans();
    void detect_one_liner();
    void measure_indents();

    BlockInfo &block_info() const;
};

// The line the body of a block starts on, scanning the file from its header line
// (1-based): the header ends at the first ":" outside brackets; a statement after it
// makes a one-line block. nullopt when the text ends first.
std::optional<long> find_body_start(const FileLines &lines, long header_line);

// ------------------------------------------------------------------ parsed file

struct ModuleInfo : BlockInfo {
    using BlockInfo::BlockInfo;
    const char *record_name() const override { return "SourceModule.Info"; }
    std::string source() const override;
    py::list lines() const override;
};

// The key of a parsed file: the root of its key tree and its disk-cache entry.
//
// Its stored form (the entry file of the sources cache) holds the cache-entry
// fields, its names and the names it uses apart from the stored subtree, which stays bytes until
// something reads it: a module key loaded on import is the module's own fields
// until its first save or first reader, and the subtree it then reads is that of
// the text the module ran (the entry was found by that text's digest). A subtree
// that cannot be read then is a miss as one on import would have been: told
// with the same message, the tree is built from the text as run.
struct ModuleKey : BlockKey {
    // Cache-entry fields.
    std::string file;  // the path's text
    bool from_cache = false;
    std::string cache_key;
    std::string md5;
    double mtime = 0;

    const char *record_name() const override { return "SourceModule.Key"; }
    py::object save_extra() const override;
    void load_extra(py::handle extra) override;

    // The module's own records.
    using Exports = std::vector<std::pair<std::string, KeyPtr>>;
    const Exports &exports() const {
        settle();
        return exports_;
    }
    void set_exports(Exports exports) {
        settle();
        exports_ = std::move(exports);
    }
    // The names are stored beside the subtree: asking every module which of them
    // use a name (each reload does) reads no subtree.
    const std::vector<std::string> &used_names() const { return used_names_; }
    const std::vector<std::string> &star_imports() const { return star_imports_; }
    void add_used_name(const std::string &name);
    void add_star_import(const std::string &name);
    bool uses(const std::string &name) const { return used_set_.count(name) != 0; }
    bool star_imports_from(const std::string &name) const { return star_set_.count(name) != 0; }

    // The stored form, and back (a state of the form `save` gives is read too).
    // The stored form's first item is `kStoredForm`.
    static constexpr const char *kStoredForm = "SourceModule.Key/stored";
    py::tuple stored_state() const;
    static std::shared_ptr<ModuleKey> from_stored_state(py::handle state);
    // What the stored subtree is read with: the text the module ran, and what
    // building the tree from that text takes when the subtree is unreadable.
    struct TreeSource {
        LinesPtr lines;
        py::object manager;  // the source registry
        py::object path;
        std::string module_name;
        py::bytes content;
        double content_mtime = 0;
    };
    // Whether the subtree is still stored (read on first use).
    bool tree_stored() const { return unsettled_; }
    // Gives a key whose subtree is still stored the text it is read for; its own
    // Info record becomes `module_info`, the record of that text.
    void read_tree_for(TreeSource source, InfoPtr module_info);

   private:
    struct StoredTree;
    void settle_tree() override;
    bool take_records(ModuleKey &other);  // as adopt_children
    std::shared_ptr<StoredTree> stored_;
    Exports exports_;
    std::vector<std::string> used_names_;
    std::vector<std::string> star_imports_;
    std::unordered_set<std::string> used_set_, star_set_;
};

struct EarlyParse;

class SourceModule : public SourceBlock {
   public:
    static constexpr const char *kTypeName = "Module";
    unsigned traits() const override { return kKeyed | kAst | kNamed | kModule; }
    const char *type_name() const override { return kTypeName; }

    py::object path;  // pathlib.Path
    std::string module_name;
    py::object manager;
    py::object rlock;  // threading.RLock
    bool building = false;
    bool tree_built = false;  // the whole tree, once `build_children` completed it
    bool detached = false;    // made by `build_detached`: its key is filed nowhere, nor stored

    // Reads the file at `path` (its text as the module runs it) and analyses it.
    // With `take_prepared`, for the reload's build (see `take_prepared`).
    static std::shared_ptr<SourceModule> open(py::object path, std::string module_name, bool take_prepared = false);
    // Its symbols and syntax tree are freed later (see `utils::free_later`).
    ~SourceModule() override;

    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<ModuleInfo>(std::move(lines)); }
    KeyPtr new_key() const override { return std::make_shared<ModuleKey>(); }
    InfoPtr build_info() override;
    void analyse() override;
    void post_init() override;
    KeyPtr make_key(std::string name, std::string fullname, InfoPtr info, std::string origin) override;
    void build_key() override {}
    void attach_key() override {}
    std::string fullname() const override { return module_name; }

    ModuleKey &module_key() const;  // AssertionError before parse_source made it
    void add_used_name(const std::string &name) { module_key().add_used_name(name); }
    void parse_source();
    // Parses the text read and makes the key and the first part of the tree (a miss).
    void parse_text(const std::string &digest);
    void register_key();
    void build_children();
    void attach_to_package();
    void read_all_names();
    std::string relative_import_base(long level) const;
    void store();
    py::object load(const std::string &digest);  // the cached key for content of this digest, or None
    // `str(path)`, made once for the path object the model holds (each import asks
    // for it several times, and a path's text is a Python call).
    const std::string &path_key() const;
    // The tree of the text `source` gives, made as on a miss, without filing its
    // key anywhere: for a key whose stored subtree cannot be read.
    static std::shared_ptr<ModuleKey> build_detached(const ModuleKey::TreeSource &source);
    py::list read_lines() const;

    // The bytes and modification time the lines were read from.
    py::bytes content;
    double content_mtime = 0;

    // Set when the reload's build opens it: a model whose first part was made
    // ahead (see `prepare_model`) from exactly the bytes this one read shares its
    // Info record with this one (`prepared_info`: the lines of the same bytes),
    // and `take_prepared_model` hands it over for the build to go on with in
    // this one's place: its own `parse_source` files it (or, when the cache holds
    // the tree of those bytes, drops its first part and loads that tree), so
    // that whoever parses a model sees the one that goes on.
    bool take_prepared = false;
    bool prepared_info = false;
    std::shared_ptr<SourceModule> take_prepared_model();

    // Called between the module's statements while its tree is built: the
    // program's threads get their turns (a model made ahead may also stop there).
    void between_statements();

   private:
    // A module of that text that files its key nowhere and stores nothing.
    static std::shared_ptr<SourceModule> make_detached(const ModuleKey::TreeSource &source);
    void make_module_key(const std::string &digest);
    // The first part of the tree: the definitions and assignments of the module.
    void build_first_part();
    // For the model made ahead, taken: files it as `parse_text` would have
    // filed a model of its text, or drops its first part for a stored tree.
    void adopt_prepared(const std::string &digest);
    void drop_first_part();
    bool adopting_ = false;
    mutable std::string path_text_;
    mutable py::object path_text_of_;  // the path object `path_text_` is the text of (held)
    friend void prepare_model(py::handle, const std::string &, const EarlyParse &, double,
                              const std::function<void()> &);
    const std::function<void()> *between_ = nullptr;
};

// The parse that the next build of a file's model makes, made ahead of it: the
// file read and its text made as `SourceModule` makes them, its statements
// parsed into the file's statement memo (see `utils::ParseMemo`), so that the
// build parses none of them again. `between()` is called between the pieces and
// may throw to stop. The memo changes only once the whole text parsed; a file
// that can't be read, decoded or parsed leaves it as it was and gives nothing.
// Nothing is logged or shown.
struct EarlyParse {
    py::object tree;  // the module's syntax tree, as the build will have it
    LinesPtr lines;   // the file's lines, as the model reads them
    py::bytes content;  // the bytes read, and the file's modification time then
    double mtime = 0;
};
std::optional<EarlyParse> parse_ahead(py::handle path, const std::function<void()> &between);

// The first part of the model of module `module_name` (the definitions and
// assignments of its top level) made ahead of the reload's build from an early
// parse, kept for the reload's build (see `SourceModule::take_prepared`) while
// no other build of the file is made. Only when the file's last first part took
// less than `seconds_left`, and only what depends on nothing but the text: the
// model it makes has no registry, and a build that would read one (an import in
// a class body) leaves nothing. `between()` is called between its statements
// and may throw to stop it (it then leaves nothing either). It files, logs and
// stores nothing.
void prepare_model(py::handle path, const std::string &module_name, const EarlyParse &parsed, double seconds_left,
                   const std::function<void()> &between);
// Drops what was made ahead for a file.
void discard_prepared_model(py::handle path);
void discard_prepared_model(const std::string &path);  // by the path's text

// Holds a module's `rlock` for a scope (re-entrant; waits with the GIL released).
class ModuleLock {
   public:
    explicit ModuleLock(const SourceModule &module);
    explicit ModuleLock(py::object lock);
    ~ModuleLock();
    ModuleLock(const ModuleLock &) = delete;
    ModuleLock &operator=(const ModuleLock &) = delete;

   private:
    py::object lock_;
};

// ------------------------------------------------------------------ line translation

long translate_line(const BlockInfo &old_info, const BlockInfo &new_info, long old_line);

// ------------------------------------------------------------------ Python classes

// The constructor from `file_lines` and the pickling of an Info record class:
// `__getstate__` gives the record's fields by name with `file_lines` empty.
template <typename T, typename Cls>
void add_info_members(Cls &cls) {
    cls.def(py::init([](py::handle lines) { return std::make_shared<T>(FileLines::from_python(lines)); }),
            py::arg("file_lines"));
    cls.def(py::pickle(
        [](const T &self) {
            py::dict state;
            state["file_lines"] = py::list();
            self.save_fields(state);
            return state;
        },
        [](const py::dict &state) {
            auto record = std::make_shared<T>();
            record->load_fields(state);
            return record;
        }));
}

// Equality (field by field, same class), no hash, and the Info registry entry.
void bind_info_common(py::handle cls, InfoFactory factory, const char *record_name);

// Binds an Info record class nested in its kind as "Info". `T` is default
// constructible, constructible from LinesPtr, and its `record_name()` is
// "<Kind>.Info"; `body` adds its fields.
template <typename T, typename Base, typename Body>
py::object bind_info(py::handle kind, Body &&body) {
    return bind_class<T, Base, std::shared_ptr<T>>(kind, "Info", [&](auto &cls) {
        body(cls);
        add_info_members<T>(cls);
        bind_info_common(cls, []() -> InfoPtr { return std::make_shared<T>(); }, T().record_name());
    });
}

// The pickling of a key class (and its constructor (name, fullname, info, origin)
// unless `with_init` is false). A stored key holds its whole subtree, not its parent.
template <typename T, typename Cls>
void add_key_members(Cls &cls, bool with_init = true) {
    if (with_init)
        cls.def(py::init([](std::string name, std::string fullname, InfoPtr info, std::string origin) {
                    return make_key_record<T>(std::move(name), std::move(fullname), std::move(info), std::move(origin));
                }),
                py::arg("name"), py::arg("fullname"), py::arg("info").none(false), py::arg("origin"));
    cls.def(py::pickle([](const T &self) { return self.save(); },
                       [](const py::tuple &state) {
                           KeyPtr key = SourceSymbol::restore(state);
                           if (typeid(*key) != typeid(T)) throw py::value_error("stored key is of another class");
                           return std::static_pointer_cast<T>(key);
                       }));
}

// The Key registry entry.
void bind_key_common(py::handle cls, KeyFactory factory, const char *record_name);

// Binds a Key class nested in its kind as "Key": its constructor, equality and hash
// by full name (inherited), pickling and its registry entry. `T().record_name()` is
// "<Kind>.Key".
template <typename T, typename Base, typename Body>
py::object bind_key(py::handle kind, Body &&body) {
    return bind_class<T, Base, std::shared_ptr<T>>(kind, "Key", [&](auto &cls) {
        body(cls);
        add_key_members<T>(cls);
        bind_key_common(cls, []() -> KeyPtr { return std::make_shared<T>(); }, T().record_name());
    });
}

// Constructs a registered kind from Python (keywords module, node, parent).
SymbolPtr construct_from_python(std::type_index type, py::handle module, py::handle node, py::handle parent);

// Binds a concrete syntax-node kind `T` (a class with a static `kTypeName`) with the
// C++ bases `Bases` (its direct C++ bases, markers included, in order), sets
// TYPE_NAME and AST_TYPE, gives it the constructor by keywords (module, node,
// parent) and registers it for the kind map. `body` adds the kind's own members.
void bind_kind_common(py::handle cls, const char *type_name, const std::vector<std::string> &ast_types);
// A kind's AST_TYPE, the list of the syntax-tree classes it is made from (by
// their names), made at its first read.
void bind_ast_type(py::handle cls, std::vector<std::string> ast_types);
template <typename T, typename... Bases, typename Body>
py::object bind_kind(py::module_ &m, const char *name, std::vector<std::string> ast_types, Body &&body) {
    py::object cls = bind_class<T, Bases..., std::shared_ptr<T>>(m, name, [&](auto &c) {
        c.def(py::init([](py::handle module, py::handle node, py::handle parent) {
                  return std::dynamic_pointer_cast<T>(construct_from_python(typeid(T), module, node, parent));
              }),
              py::kw_only(), py::arg("module"), py::arg("node"), py::arg("parent"));
        body(c);
    });
    bind_kind_common(cls, T::kTypeName, ast_types);
    register_kind<T>(name, std::move(ast_types));
    return cls;
}

}  // namespace trellic::source
