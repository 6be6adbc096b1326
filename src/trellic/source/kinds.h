// The symbol kinds of the source model's syntax constructs.
//
// A kind is a C++ class derived from AstSymbol (or SourceBlock, or
// SourceContainer + KeyedMarker), with a static `kTypeName`, bound in its own step
// of the `source_model` module with `bind_kind` (which registers it for the kind
// map in binding order) and, where it has them, its own nested `Info` and `Key`
// classes (`bind_info`, `bind_key`, with matching `record_name()`s).
//
// The parts, in the order of the kind map: 100 scopes and functions, 200
// statements, 300 imports, 400 classes, 500 values and calls, 600 lambdas, names
// and attributes, 700 operators and subscripts, 800 assignments.
#pragma once

#include "trellic/source/source_model.h"

namespace trellic::source {

// ------------------------------------------------------------------ syntax nodes

// The fields of syntax nodes the kinds read, as interned names (made once, kept
// for the process).
namespace field {
PyObject *name(const char *text);  // the interned name for a literal
}
// A node's field; AttributeError when it has none.
py::object node_field(py::handle node, PyObject *name);
// A node's field, or None when it has none.
py::object node_field_or_none(py::handle node, PyObject *name);
#define TRELLIC_FIELD(text)                                              \
    ([]() -> PyObject * {                                                \
        static PyObject *const interned = ::trellic::source::field::name(text); \
        return interned;                                                 \
    }())

// The `ast` classes the kinds test nodes against (by exact class).
struct AstClasses {
    PyObject *FunctionDef, *Compare, *Name, *Constant, *Tuple;
};
const AstClasses &ast_classes();
inline bool is_exactly(py::handle node, PyObject *cls) {
    return reinterpret_cast<PyObject *>(Py_TYPE(node.ptr())) == cls;
}

// The name a symbol gives to what names it (a decorator, a callee, an attribute's
// object): its `name` when it is a named symbol, else "".
std::string name_of(const SymbolPtr &symbol);

// ------------------------------------------------------------------ scopes

// `SourceScope.Info`: a block's record with its decorator lines.
struct ScopeInfo : BlockInfo {
    using BlockInfo::BlockInfo;
    const char *record_name() const override { return "SourceScope.Info"; }
    // The lines from the first line of the block to the line before its keyword.
    py::list decorator_lines() const;
    std::string decorators() const;
};
struct ScopeKey : BlockKey {
    const char *record_name() const override { return "SourceScope.Key"; }
};

// A statement that opens a named scope and may carry decorators: def and class.
class SourceScope : public SourceBlock {
   public:
    std::vector<SymbolPtr> decorators;

    void post_init() override;  // decorators first, then the block's steps
    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<ScopeInfo>(std::move(lines)); }
    KeyPtr new_key() const override { return std::make_shared<ScopeKey>(); }
    void analyse() override;
    void build_decorators();
    void read_line_info() override;  // the first decorator's line
};

// `SourceFunction.Info`: a scope's record with the parameter names.
struct FunctionInfo : ScopeInfo {
    std::vector<std::string> arg_names;     // "*rest" first, then the positional ones
    std::vector<std::string> kwonly_names;
    std::optional<std::string> kwarg_name;  // without its stars

    using ScopeInfo::ScopeInfo;
    const char *record_name() const override { return "SourceFunction.Info"; }
    void save_fields(py::dict &state) const override;
    bool load_field(const std::string &name, py::handle value) override;
    bool same_fields(const BaseInfo &other) const override;
};
struct FunctionKey : ScopeKey {
    const char *record_name() const override { return "SourceFunction.Key"; }
};

// A `def` statement.
class SourceFunction : public SourceScope {
   public:
    static constexpr const char *kTypeName = "Function";
    static constexpr const char *kPropertyTypeName = "Property";
    static constexpr const char *kKeyword = "def";
    unsigned traits() const override { return kKeyed | kAst | kNamed | kFunction; }
    const char *type_name() const override { return kTypeName; }
    const char *keyword() const override { return kKeyword; }
    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<FunctionInfo>(std::move(lines)); }
    KeyPtr new_key() const override { return std::make_shared<FunctionKey>(); }
    // `fresh`: the decorator makes a new property (`@property`), rather than adding
    // an accessor to an existing one (`@x.setter`, `@x.getter`).
    void register_accessor(const std::string &accessor, bool fresh);
    void build_key() override;
    void attach_key() override {}  // build_key attaches the key itself
    void analyse() override;
    void collect_child_nodes() override;
    void read_arguments();

    FunctionInfo &function_info() const;
};

struct ClassInfo : ScopeInfo {
    using ScopeInfo::ScopeInfo;
    const char *record_name() const override { return "SourceClass.Info"; }
};
struct ClassKey : ScopeKey {
    const char *record_name() const override { return "SourceClass.Key"; }
};

// A `class` statement.
class SourceClass : public SourceScope {
   public:
    static constexpr const char *kTypeName = "Class";
    static constexpr const char *kKeyword = "class";
    unsigned traits() const override { return kKeyed | kAst | kNamed | kClass; }
    const char *type_name() const override { return kTypeName; }
    const char *keyword() const override { return kKeyword; }
    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<ClassInfo>(std::move(lines)); }
    KeyPtr new_key() const override { return std::make_shared<ClassKey>(); }
    void collect_child_nodes() override;
    void attach_key() override;  // a later class of the same name in the same body replaces the key
};

// ------------------------------------------------------------------ statements

// An expression statement.
class SourceExpr : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Expr";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
    long end_line() const;
};

class SourceReturn : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Return";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

// An `if` statement: its body (not its `else`), marked when it is a main guard.
class SourceIf : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "If";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
    SymbolPtr make_child(py::handle ast_node, const SymbolPtr &parent) override;
};

// A `try` statement (and `try` ... `except*`).
class SourceTry : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Try";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

// A conditional expression: value if true, test, value if false.
class SourceIfExp : public SourceIf {
   public:
    static constexpr const char *kTypeName = "IfExp";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

// Whether an `if` test compares `__name__` with "__main__".
bool is_main_guard(py::handle test);

// ------------------------------------------------------------------ imports

// One name of a from-import; its key step resolves the name.
class SourceImported : public SourceContainer, public KeyedMarker {
   public:
    static constexpr const char *kTypeName = "Imported";
    unsigned traits() const override { return kKeyed; }
    const char *type_name() const override { return kTypeName; }

    std::string from_module;
    py::object alias;  // the `ast.alias` node (`name` on the Python side)
    long line = 0;

    void build_key() override;
    // An import that closes a cycle of imports records nothing; the rest of the
    // module is still processed.
    void ensure_key() override;
};

// `import a.b [as c]`: makes its keys itself, has no children.
class SourceImport : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Import";
    const char *type_name() const override { return kTypeName; }
    py::object aliases;
    void post_init() override;
    void build_child_symbols() override;
};

// `from m import x [as y]`, `from m import *` and the relative forms.
class SourceImportFrom : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "ImportFrom";
    const char *type_name() const override { return kTypeName; }
    std::string from_module;
    py::object aliases;
    void post_init() override;
    void build_child_symbols() override;
};

// ------------------------------------------------------------------ values

// A dict display: a scope for what it holds, never keyed itself.
class SourceDict : public AstSymbol, public KeyedMarker {
   public:
    static constexpr const char *kTypeName = "Dict";
    unsigned traits() const override { return kKeyed | kAst | kDict; }
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

// A literal.
class SourceConstant : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Constant";
    unsigned traits() const override { return kAst | kConstant; }
    const char *type_name() const override { return kTypeName; }
    void post_init() override;
    py::object value;
};

// A call, named after what it calls.
class SourceCall : public ExpressionSymbol {
   public:
    static constexpr const char *kTypeName = "Call";
    const char *type_name() const override { return kTypeName; }
    void post_init() override;
    void collect_child_nodes() override;
};

// ------------------------------------------------------------------ lambdas, names, attributes

struct LambdaInfo : ContainerInfo {
    std::optional<std::string> source, body_source;

    using ContainerInfo::ContainerInfo;
    const char *record_name() const override { return "SourceLambda.Info"; }
    void save_fields(py::dict &state) const override;
    bool load_field(const std::string &name, py::handle value) override;
    bool same_fields(const BaseInfo &other) const override;
};

class SourceLambda : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Lambda";
    const char *type_name() const override { return kTypeName; }
    InfoPtr new_info(LinesPtr lines) const override { return std::make_shared<LambdaInfo>(std::move(lines)); }
    void analyse() override;
    void read_source();
    void read_body_source();
    LambdaInfo &lambda_info() const;
};

class SourceName : public ExpressionSymbol {
   public:
    static constexpr const char *kTypeName = "Name";
    const char *type_name() const override { return kTypeName; }
    void post_init() override;
};

class SourceAttribute : public ExpressionSymbol {
   public:
    static constexpr const char *kTypeName = "Attribute";
    const char *type_name() const override { return kTypeName; }
    SymbolPtr object_symbol;
    std::string attr;
    void post_init() override;
    void resolve_references() override;
};

// The text a lambda's lines make: from the start of its first line to the end of
// the logical line that holds it (or of the def or class block that comes first).
// `first_line` is 1-based.
std::string lambda_source(const FileLines &lines, long first_line, long last_line);
// What follows the last ":" of a lambda's source, stripped.
std::string lambda_body(std::string_view source);

// ------------------------------------------------------------------ operators

class SourceSubscript : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Subscript";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

class SourceIndex : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Index";
    const char *type_name() const override { return kTypeName; }
    void read_line_info() override;
};

class SourceBinOp : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "BinOp";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

class SourceBoolOp : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "BoolOp";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

class SourceUnaryOp : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "UnaryOp";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

// ------------------------------------------------------------------ assignments

// One target/value pair of an assignment; keyed when the target is a plain name.
class AssignmentSymbol : public SourceContainer, public KeyedMarker {
   public:
    unsigned traits() const override { return kKeyed; }
    SymbolPtr target_symbol, value_symbol;
    void build_child_symbols() override;
    void build_key() override;
    void attach_key() override;
};

class SourceAssign : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "Assign";
    const char *type_name() const override { return kTypeName; }
    void build_child_symbols() override;
    void add_target(py::handle target);
    // Whether a later key of the same name in the same body replaces this one's.
    virtual bool redefines() const { return true; }

   protected:
    void add_pair(const SymbolPtr &target, const SymbolPtr &value);
};

class SourceAnnAssign : public SourceAssign {
   public:
    static constexpr const char *kTypeName = "AnnAssign";
    const char *type_name() const override { return kTypeName; }
    void build_child_symbols() override;
    bool redefines() const override { return false; }
};

class SourceList : public AstSymbol {
   public:
    static constexpr const char *kTypeName = "List";
    unsigned traits() const override { return kAst | kList; }
    const char *type_name() const override { return kTypeName; }
    void build_child_symbols() override;
};

class SourceTuple : public SourceList {
   public:
    static constexpr const char *kTypeName = "Tuple";
    const char *type_name() const override { return kTypeName; }
    void collect_child_nodes() override;
};

// ------------------------------------------------------------------ keys of definitions

// Hangs the key of a definition (def, class, plain assignment) under its scope's
// key: a later definition of the same full name made in the same body replaces
// the earlier key; any other key of that full name keeps its place.
void attach_definition(SourceContainer &definition, const SymbolPtr &scope);
// The serial of the body (the symbol whose children hold the statement) that a
// definition stands in.
std::uint64_t body_of(const SourceContainer &definition);

}  // namespace trellic::source
