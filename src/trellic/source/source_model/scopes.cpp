// Scopes (def and class with their decorators), functions and property accessors,
// and the helpers every kind shares.
#include <pybind11/stl.h>

#include "trellic/interop/interop.h"
#include "trellic/source/kinds.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

// ---------------------------------------------------------------- shared helpers

PyObject *field::name(const char *text) { return PyUnicode_InternFromString(text); }

// For fields that must be there: a missing one surfaces as the Python error. PyObject_GetAttr
// returns a new reference, which the result takes over without another increment.
py::object node_field(py::handle node, PyObject *name) {
    PyObject *value = PyObject_GetAttr(node.ptr(), name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object node_field_or_none(py::handle node, PyObject *name) {
    // (Most nodes lack some position field: no AttributeError is made for those.)
    PyObject *value = nullptr;
    // The lookup returns 0 with `value` left null when the attribute is missing, and a negative
    // number only for other errors. Those still propagate instead of turning into None.
    if (_PyObject_LookupAttr(node.ptr(), name, &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

const AstClasses &ast_classes() {
    static const AstClasses *classes = nullptr;
    return made_once(classes, [] {
        // The interpreter's built-in module of the tree classes: `ast` has the same classes.
        py::module_ ast = imported_module("_ast");
        auto get = [&ast](const char *name) { return py::object(ast.attr(name)).release().ptr(); };  // kept for the process
        // The classes are given by position, so this order must match the one AstClasses declares.
        return AstClasses{get("FunctionDef"), get("Compare"), get("Name"), get("Constant"), get("Tuple")};
    });
}

// An empty text stands for a null symbol, a kind without names and a name that is not set.
// build_key relies on this: a decorator without a name matches none of its searches.
std::string name_of(const SymbolPtr &symbol) {
    if (!symbol || !symbol->has(kNamed) || !symbol->name) return std::string();
    return *symbol->name;
}

std::uint64_t body_of(const SourceContainer &definition) {
    SymbolPtr holder = definition.parent_ptr();
    // An assignment's pair stands in the body that holds its statement.
    if (holder && dynamic_cast<SourceAssign *>(holder.get())) holder = holder->parent_ptr();
    // Zero means that no holding body is known. register_accessor tests for it, so two definitions
    // without a holder are not taken to share a body.
    return holder ? holder->serial : 0;
}

namespace {

// Only an assignment can answer no. The dynamic_cast gives null for any other holder and for a
// missing one, and both count as redefining.
bool redefines(const SourceContainer &definition) {
    SymbolPtr holder = definition.parent_ptr();
    if (auto *assign = dynamic_cast<SourceAssign *>(holder.get())) return assign->redefines();
    return true;
}

}  // namespace

// `scope` must not be null, as it is used without a test. A definition or a scope without a key is
// skipped quietly, so the key has to be made before this call.
void attach_definition(SourceContainer &definition, const SymbolPtr &scope) {
    if (!definition.key || !scope->has(kKeyed) || !scope->key) return;
    std::uint64_t body = body_of(definition);
    if (redefines(definition))
        scope->key->append_definition(definition.key, body);
    else {
        definition.key->body = body;  // a later definition in this body may replace it
        scope->key->append_child(definition.key);
    }
}

// ---------------------------------------------------------------- SourceScope

py::list ScopeInfo::decorator_lines() const {
    if (file_lines->size() == 0) return py::list();
    return file_lines->slice(line() - 1, header() - 1);
}

std::string ScopeInfo::decorators() const {
    if (file_lines->size() == 0) return std::string();
    return std::string(rstrip(file_lines->join(line() - 1, header() - 1)));
}

void SourceScope::post_init() {
    // read_line_info takes the start line from `decorators`, so they are built before the base
    // set-up. Run on a list still empty, it would give the line of the definition itself.
    build_decorators();
    SourceBlock::post_init();
}

void SourceScope::analyse() {
    SourceBlock::analyse();
    find_header_line();
}

void SourceScope::build_decorators() {
    SymbolPtr me = self();
    std::shared_ptr<SourceModule> owner = module_ptr();
    // Symbols are appended in source order without clearing the list first, so a second call on
    // the same scope would add every decorator again. The first one must stay in front, as
    // read_line_info uses it.
    for (py::handle expression : node_field(node, TRELLIC_FIELD("decorator_list")))
        decorators.push_back(construct_kind(kind_for_node(expression), owner, expression, me));
}

void SourceScope::read_line_info() {
    // A decorated block starts at its first decorator, where its code object starts.
    if (!decorators.empty()) {
        info->lineno = decorators.front()->info->line();
        return;
    }
    AstSymbol::read_line_info();
}

// ---------------------------------------------------------------- SourceFunction

namespace {

py::list text_list(const std::vector<std::string> &names) {
    py::list out;
    for (const std::string &n : names) out.append(py::str(n));
    return out;
}

// Stored values are checked, not converted: anything but a list of texts raises a ValueError
// naming the field. The vector is complete before it is returned, so a failed load leaves the
// caller's field as it was.
std::vector<std::string> texts_from(py::handle value, const char *what) {
    if (!py::isinstance<py::list>(value)) throw py::value_error(std::string("stored ") + what + " is not a list");
    std::vector<std::string> out;
    for (py::handle item : value) {
        if (!py::isinstance<py::str>(item)) throw py::value_error(std::string("stored ") + what + " holds a non-text");
        out.push_back(item.cast<std::string>());
    }
    return out;
}

}  // namespace

// The names written here must match those load_field compares with. An unset kwarg_name is stored
// as None, which load_field turns back into unset.
void FunctionInfo::save_fields(py::dict &state) const {
    ScopeInfo::save_fields(state);
    state["arg_names"] = text_list(arg_names);
    state["kwonly_names"] = text_list(kwonly_names);
    state["kwarg_name"] = kwarg_name ? py::object(py::str(*kwarg_name)) : py::object(py::none());
}

// Handles one field per call. A name that is not one of the three goes to the base class, whose
// answer is returned; true says that the field was taken.
bool FunctionInfo::load_field(const std::string &field_name, py::handle value) {
    if (field_name == "arg_names")
        arg_names = texts_from(value, "arg_names");
    else if (field_name == "kwonly_names")
        kwonly_names = texts_from(value, "kwonly_names");
    else if (field_name == "kwarg_name") {
        if (value.is_none())
            kwarg_name.reset();
        else if (py::isinstance<py::str>(value))
            kwarg_name = value.cast<std::string>();
        else
            throw py::value_error("stored kwarg_name is not text");
    } else
        return ScopeInfo::load_field(field_name, value);
    return true;
}

bool FunctionInfo::same_fields(const BaseInfo &other) const {
    // The cast is unchecked, so callers must pass a FunctionInfo as `other`.
    const auto &o = static_cast<const FunctionInfo &>(other);
    return ScopeInfo::same_fields(other) && arg_names == o.arg_names && kwonly_names == o.kwonly_names &&
           kwarg_name == o.kwarg_name;
}

FunctionInfo &SourceFunction::function_info() const {
    auto *record = dynamic_cast<FunctionInfo *>(info.get());
    check(record != nullptr);
    return *record;
}

void SourceFunction::analyse() {
    SourceScope::analyse();
    // The names are appended to the record, so analysing twice with the same record would list
    // each parameter twice.
    read_arguments();
}

void SourceFunction::collect_child_nodes() {
    // Only a plain `def` standing directly in the body becomes a child node. An `async def` has a
    // class of its own, and a `def` inside an `if` is not a statement of this body.
    PyObject *function_def = ast_classes().FunctionDef;
    py::list nested;
    for (py::handle statement : node_field(node, TRELLIC_FIELD("body")))
        if (is_exactly(statement, function_def)) nested.append(statement);
    child_nodes = nested;
}

// `def f(a, /, b, *rest, c, **kw)` gives arg_names `*rest`, `a`, `b`, then kwonly_names `c` and
// kwarg_name `kw`.
void SourceFunction::read_arguments() {
    FunctionInfo &record = function_info();
    py::object arguments = node_field(node, TRELLIC_FIELD("args"));
    auto arg_name = [](py::handle arg) { return py::str(node_field(arg, TRELLIC_FIELD("arg"))).cast<std::string>(); };
    py::object vararg = node_field(arguments, TRELLIC_FIELD("vararg"));
    // The star parameter goes first, whatever its place in the signature. Its `*` tells it from an
    // ordinary parameter, since no identifier can hold that character; kwarg_name needs no mark
    // because it has its own field.
    if (!vararg.is_none()) record.arg_names.push_back("*" + arg_name(vararg));
    // Positional-only parameters come before the others, as in the signature.
    for (PyObject *list : {TRELLIC_FIELD("posonlyargs"), TRELLIC_FIELD("args")})
        for (py::handle arg : node_field(arguments, list)) record.arg_names.push_back(arg_name(arg));
    for (py::handle arg : node_field(arguments, TRELLIC_FIELD("kwonlyargs"))) record.kwonly_names.push_back(arg_name(arg));
    py::object kwarg = node_field(arguments, TRELLIC_FIELD("kwarg"));
    if (!kwarg.is_none()) record.kwarg_name = arg_name(kwarg);
}

void SourceFunction::build_key() {
    bool setter = false, deleter = false, getter = false, property = false;
    for (const SymbolPtr &decorator : decorators) {
        // The tests look for a part of the name, so `cached_property` counts as a property too.
        // The flags add up over all decorators, and the order of the branches below decides when
        // several are set.
        std::string text = name_of(decorator);
        setter = setter || text.find(".setter") != std::string::npos;
        deleter = deleter || text.find(".deleter") != std::string::npos;
        getter = getter || text.find(".getter") != std::string::npos;
        property = property || text.find("property") != std::string::npos;
    }
    // The accessors of an existing property first: the setter of a property whose
    // name holds "property" is still its setter.
    if (setter)
        register_accessor("fset", false);
    else if (deleter)
        register_accessor("fdel", false);
    else if (getter)
        register_accessor("fget", false);
    else if (property)
        register_accessor("fget", true);
    else {
        // Functions nested in functions get keys too, under the key of the outer one.
        key = make_key(name_text(), fullname(), info, kTypeName);
        // Needs the key made just above. Accessors do not come here: register_accessor puts their
        // keys under a property key instead of directly under the scope.
        attach_definition(*this, enclosing_scope());
    }
}

// Builds two levels: for `@x.setter` on `x` in class `m.C`, a key `fset` with full name
// `m.C.x.fset` goes under the property key `x`, which stands under the key of `C`. `fresh` is true
// for a decorator that starts a new property and false for one that extends it.
void SourceFunction::register_accessor(const std::string &accessor, bool fresh) {
    std::string own = fullname();
    key = make_key(accessor, own + "." + accessor, info, kTypeName);
    // The property symbol goes under the key of the accessor's scope: the class (or
    // module, or function) it is defined in, also through an `if` or `try` of its body.
    SymbolPtr scope = enclosing_scope();
    // Without a scope key the accessor keeps the key made above, but it is attached nowhere.
    if (!scope->has(kKeyed) || !scope->key) return;
    const KeyPtr &scope_key = scope->key;
    std::uint64_t body = body_of(*this);
    KeyPtr property = scope_key->child(name_text());
    // A new property replaces what the same body defined under its name before; an
    // accessor added to a property goes under whatever stands for it
    // (`x = property(get_x)`, then `@x.setter`).
    bool replaced = fresh && property && property->origin != kPropertyTypeName && body != 0 && property->body == body;
    // A plain method `x` followed by `@property def x` in the same body is replaced by a new
    // property key. After an earlier `@property def x` the existing key has the property origin
    // already, so it is reused and only its accessor changes.
    if (!property || replaced) {
        // The property has no node of its own: its record shares the module's lines and starts at
        // the line of the accessor that caused it.
        auto property_info = std::make_shared<BaseInfo>(module_ptr()->info->file_lines);
        property_info->lineno = info->line();
        property = make_key_record<SourceSymbol>(name_text(), own, property_info, kPropertyTypeName);
        scope_key->append_definition(property, body);
        // append_definition need not leave the new key under the name, so the name is looked up
        // again. If another key holds it, the accessor is not attached either.
        if (scope_key->child(name_text()) != property) return;  // another key keeps the name
    }
    // A redefined accessor replaces the earlier one.
    property->append_definition(key, body);
}

// ---------------------------------------------------------------- Python side

void define_scopes(py::module_ &m) {
    // The base class must be registered with pybind11 before a class that derives from it, so
    // SourceScope is bound ahead of SourceFunction.
    py::object scope = bind_class<SourceScope, SourceBlock, std::shared_ptr<SourceScope>>(
        m, "SourceScope", [](auto &cls) {
            cls.def_property_readonly("decorators",
                                      [](const SourceScope &self) {
                                          // Each read builds a new list, so changing it from
                                          // Python leaves the symbol's decorators as they are.
                                          py::list out;
                                          for (const SymbolPtr &d : self.decorators) out.append(d);
                                          return out;
                                      })
                .def("__post_init__", &SourceScope::post_init)
                .def("analyse", &SourceScope::analyse)
                .def("build_decorators", &SourceScope::build_decorators)
                .def("read_line_info", &SourceScope::read_line_info);
        });
    bind_info<ScopeInfo, BlockInfo>(scope, [](auto &cls) {
        cls.def_property_readonly("decorator_lines", &ScopeInfo::decorator_lines)
            .def_property_readonly("decorators", &ScopeInfo::decorators);
    });
    bind_key<ScopeKey, BlockKey>(scope, [](auto &) {});

    py::object function = bind_kind<SourceFunction, SourceScope>(m, "SourceFunction", {"FunctionDef", "AsyncFunctionDef"}, [](auto &cls) {
        cls.attr("KEYWORD") = SourceFunction::kKeyword;
        cls.attr("PROPERTY_TYPE_NAME") = SourceFunction::kPropertyTypeName;
        // Python callers give no `fresh`: it is true just for `fget`. build_key differs for
        // `@x.getter`, where it registers `fget` with false.
        cls.def(
               "register_accessor",
               [](SourceFunction &self, const std::string &accessor) { self.register_accessor(accessor, accessor == "fget"); },
               py::arg("accessor"))
            .def("read_arguments", &SourceFunction::read_arguments);
    });
    bind_info<FunctionInfo, ScopeInfo>(function, [](auto &cls) {
        // The getter returns a copy, so appending to it changes nothing in the record. A new list
        // has to be assigned, and texts_from then checks it as it does a stored one.
        cls.def_property(
               "arg_names", [](const FunctionInfo &self) { return text_list(self.arg_names); },
               [](FunctionInfo &self, py::handle v) { self.arg_names = texts_from(v, "arg_names"); })
            .def_property(
                "kwonly_names", [](const FunctionInfo &self) { return text_list(self.kwonly_names); },
                [](FunctionInfo &self, py::handle v) { self.kwonly_names = texts_from(v, "kwonly_names"); })
            .def_readwrite("kwarg_name", &FunctionInfo::kwarg_name);
    });
    bind_key<FunctionKey, ScopeKey>(function, [](auto &) {});
}

}  // namespace trellic::source
