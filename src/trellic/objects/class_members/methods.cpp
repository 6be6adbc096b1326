// The function-like members of classes, built on the module-member Function
// family: a changed body is patched into the running function object (it keeps
// its identity, so instances, bound methods and every other reference run the
// new code), a removed method is taken off the live class, and a new one is made
// from the new text of its whole class, run in the running module (so its
// globals, and the class that `super()` sees, are the running program's):
//   Method                 a plain function of a class body;
//   DecoratedMethod        a function wrapping it through its closure;
//   DecoratedMethodObject  an object made by a decorated `def` that holds it;
//   CachedMethod           an `lru_cache` wrapper (emptied when patched);
//   LambdaMethod           a lambda bound to a name of the class body;
//   WrapperDescriptor      a method a dataclass generates (no text of its own):
//                          replaced by the new version's, never patched;
//   ClassMethod, StaticMethod and their decorated and cached variants: the
//                          function inside the `classmethod`/`staticmethod`
//                          object (and its wrappers) is the one patched.
// When the object itself must change (its decorators or its type changed, or the
// new code needs other free variables than the running function has), the
// method's deep update puts a new object, made the same way as a new method, in
// the place of the old one everywhere it is referenced.
#include <string>

#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members/index.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/objects/modules.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/frames/frames.h"
#include "trellic/submodules.h"
#include "trellic/utils/ast_helpers.h"
#include "trellic/utils/code.h"

namespace trellic::objects {

namespace {

bool equal(py::handle a, py::handle b) {
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// `a == b`, where an error counts as a difference.
bool loosely_equal(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return same == 1;
}

py::object type_of(py::handle obj) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
}

// The core's guard injector when it rewrites syntax trees, or None.
py::object rewriting_injector() {
    py::object injector = py::getattr(running_core(), "guard_injector", py::none());
    if (!truthy(injector) || !has_attr(injector, "rewrite_source")) return py::none();
    return injector;
}

// What a scratch class made from a class's text keeps of its class statement.
enum class Statement { whole, undecorated, bare };

// Takes the decorators (and for a bare one the bases and keywords) off the class
// statement of a placed block (at the top of the block, or under the `if True:`
// that holds an indented one).
void strip_class_statement(py::handle tree, Statement keep) {
    if (keep == Statement::whole) return;
    py::object ast = py::module_::import("ast");
    py::object class_def = ast.attr("ClassDef"), if_ = ast.attr("If");
    auto strip = [&](py::handle stmt) {
        if (!py::isinstance(stmt, class_def)) return;
        stmt.attr("decorator_list") = py::list();
        if (keep != Statement::bare) return;
        stmt.attr("bases") = py::list();
        stmt.attr("keywords") = py::list();
    };
    for (py::handle stmt : tree.attr("body")) {
        strip(stmt);
        if (py::isinstance(stmt, if_))
            for (py::handle inner : stmt.attr("body")) strip(inner);
    }
}

// The code of a class's text placed at its line, with the guard code that the
// module's own load gives it when the core injects guards (so its functions
// have the class cell and the guards of the loaded module's functions).
py::object class_block_code(py::handle symbol, py::handle globals, py::handle filename, py::handle injector,
                            Statement keep = Statement::whole) {
    py::object tree = utils::parse_ast(placed_block(symbol.attr("info"), globals), filename, py::str("exec"));
    strip_class_statement(tree, keep);
    if (!injector.is_none()) tree = injector.attr("rewrite_source")(tree);
    py::object builtins = py::module_::import("builtins");
    return builtins.attr("compile")(tree, filename, "exec", py::arg("dont_inherit") = true);
}

py::object fresh_member(py::handle new_node, py::handle live_container, bool required) {
    py::object node = py::reinterpret_borrow<py::object>(new_node);
    py::object container = py::reinterpret_borrow<py::object>(live_container);
    py::object owner = node.attr("owner_class");
    NodeView module = NodeView(container).module();
    py::object filename = str_of(module.attr("path"));
    py::object live_class = live_class_of(container);

    py::object globals = module.py_obj().attr("__dict__");
    py::object injector = rewriting_injector();
    // The scratch class only lends its member: what its class statement does
    // besides running the body would happen a second time in the running program
    // (a class decorator, a base's `__init_subclass__` or a metaclass that
    // registers the class would register the scratch class, or refuse a second
    // registration). A plain class is made bare, without decorators, bases and
    // keywords (its functions' class cell is pointed at the live class below);
    // the kinds that read what their class statement makes keep it: an enum its
    // bases, a dataclass its decorator too.
    py::handle kind = py::type::of(owner);
    Statement keep = kind.is(class_kind("Class"))               ? Statement::bare
                     : is_instance(owner, class_kind("DataClass")) ? Statement::whole
                                                                  : Statement::undecorated;
    py::object code = class_block_code(NodeView(owner).source_symbol(), globals, filename, injector, keep);

    // A nested class's statement (its bases, its decorators) sees the namespace
    // of the class that encloses it in the file.
    py::dict scope;
    py::object live_owner = container;
    while (!is_class_node(live_owner)) live_owner = NodeView(live_owner).parent();
    NodeView enclosing = NodeView(live_owner).parent();
    if (is_class_node(enclosing)) {
        PyObject *copy = PyDict_Copy(reinterpret_cast<PyTypeObject *>(enclosing.py_obj().ptr())->tp_dict);
        if (!copy) throw py::error_already_set();
        scope = py::reinterpret_steal<py::dict>(copy);
    }
    diagnostics::guard_user_code([&] { utils::exec_untraced(code, globals, scope); });
    py::object made = scope[NodeView(owner).name()];
    requalify(made, live_class.attr("__qualname__"));
    point_class_cell(made, live_class);

    py::object fresh = py::type::of(owner).attr("build")(
        py::arg("py_obj") = made, py::arg("source_symbol") = NodeView(owner).source_symbol(),
        py::arg("sym") = NodeView(owner).sym(), py::arg("parent") = NodeView(owner).parent(),
        py::arg("module") = NodeView(node).module());
    fresh.attr("build_children")();
    std::string fullname = py::str(NodeView(node).fullname());
    std::string prefix = py::str(NodeView(fresh).fullname());
    py::str path(fullname.size() > prefix.size() ? fullname.substr(prefix.size() + 1) : std::string());
    py::object member = fresh.attr("find_by_path")(path);
    if (member.is_none()) {
        if (!required) return member;
        raise_error(PyExc_RuntimeError, "Could not find " +
                                            text_of(diagnostics::alias_dotted_name(NodeView(node).fullname())) +
                                            " in its class built from the new source");
    }
    if (!injector.is_none() && is_function_node(member)) {
        py::object symbol = NodeView(node).source_symbol();
        py::object func = node_function(member);
        if (!symbol.is_none() && PyFunction_Check(func.ptr())) {
            py::object stamper = trellic::import("frames.frame_reload_manager")
                                     .attr("CodeStamper")(py::arg("py_obj") = func.attr("__code__"));
            stamper.attr("stamp_code")(symbol);
            py::object code = utils::CodeTreeView(stamper).code();
            frames::arm_function_guards(code);
            func.attr("__code__") = code;
        }
    }
    return member;
}

// `Method.Add`: the new member, made from its class's new text, set on the live class.
void add_method(py::object self, py::object done) {
    journal(self, done);
    py::object live = ActionView(self).parent().py_obj();
    ActionView(self).set_replaced(own_value(live, ActionView(self).obj().name()));
    py::object fresh = self.attr("build_fresh_member")();
    py::setattr(live, NodeView(fresh).name(), NodeView(fresh).py_obj());
}

void revert_add(py::object self) {
    if (!ActionView(self).has_replaced()) return;
    restore_own_value(ActionView(self).parent().py_obj(), ActionView(self).obj().name(), ActionView(self).replaced());
}

py::object free_variables(py::handle node) {
    py::object code = node_code(node);
    if (!PyCode_Check(code.ptr())) return code.attr("co_freevars");
    PyObject *names = PyCode_GetFreevars(reinterpret_cast<PyCodeObject *>(code.ptr()));
    if (!names) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(names);
}

// A `def` (not a lambda, not an async def): the methods whose saves take or
// drop the use of their class in place.
bool plain_def(py::handle code) {
    if (!PyCode_Check(code.ptr())) return false;
    auto *c = reinterpret_cast<PyCodeObject *>(code.ptr());
    if (c->co_flags & (CO_COROUTINE | CO_ASYNC_GENERATOR)) return false;
    return PyUnicode_CompareWithASCIIString(c->co_name, "<lambda>") != 0;
}

// The free variables without `__class__`.
py::list without_class_cell(py::handle names) {
    py::list out;
    for (py::handle name : names)
        if (!equal(name, py::str("__class__"))) out.append(name);
    return out;
}

// Whether the new version's code closes over other variables than the running
// method's closure can give it. In a guarded module a `def` closes over its
// class only while its text uses it (`super()`, `__class__`), and the update
// gives or takes the class cell: such a change alone is patched in place.
bool needs_other_cells(py::handle old, py::handle new_) {
    py::object mine = free_variables(old), theirs = free_variables(new_);
    if (equal(mine, theirs)) return false;
    if (guard_injector().is_none() || !plain_def(node_code(old)) || !plain_def(node_code(new_))) return true;
    return !equal(without_class_cell(mine), without_class_cell(theirs));
}

// The Function family's rule (it does not depend on the class it is called
// for), and a function cannot take code that needs other free variables.
bool method_deep_update_needed(py::object old, py::object new_) {
    return function_deep_update_needed(old, new_) || needs_other_cells(old, new_);
}

// The replacement a method's deep update puts in the old object's place: the
// member made from the new text in the running module; the new version's own
// object when that member cannot be found there.
py::object replacement_of(py::object self) {
    py::object fresh = fresh_member(ActionView(self).new_(), ActionView(self).obj().parent(), /*required=*/false);
    return fresh.is_none() ? py::object(ActionView(self).new_().py_obj()) : py::object(NodeView(fresh).py_obj());
}

bool is_cache_wrapper(py::handle obj) {
    static PyObject *type = py::object(py::module_::import("functools").attr("_lru_cache_wrapper")).release().ptr();
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(type)) != 0;
}

// A cache wrapper whose function (under `__wrapped__`, then its decorators) is
// a plain function: one whose code can be patched.
bool caches_function(py::handle kind, py::handle obj) {
    return is_cache_wrapper(obj) && PyFunction_Check(kind_unwrap(kind, obj).ptr());
}

// Whether the object a decorated `def` made holds the function of that name
// among its attributes (what the kind patches); an object that holds none is
// an ordinary value of the class.
bool holds_function(py::handle kind, py::handle sym, py::handle py_obj) {
    PyObject *dict = PyObject_GenericGetDict(py_obj.ptr(), nullptr);
    if (!dict) {
        clear_ordinary_error();
        return false;
    }
    py::object attributes = py::reinterpret_steal<py::object>(dict);
    if (!PyDict_Check(attributes.ptr())) return false;
    py::object name = str_of(sym);
    for (auto item : py::reinterpret_borrow<py::dict>(attributes)) {
        if (!PyFunction_Check(item.second.ptr())) continue;
        py::object inner = kind_unwrap(kind, item.second);
        if (equal(py::getattr(inner, "__name__", py::none()), name)) return true;
    }
    return false;
}

void declare_method(py::module_ &m) {
    py::object any = core::any_type();
    Kind method(m, "Method", {member_class("Function")});
    method.type_name("Method")
        .weight(py::int_(10))
        .parent_kinds([] { return kinds_list({class_kind("Class")}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) {
            return PyFunction_Check(py_obj.ptr()) != 0;
        });
    method.node()
        .def("relink", [](py::object, py::object) {}, py::arg("container"))
        .def_property_readonly("owner_class", [](py::object self) -> py::object { return NodeView(self).parent(); })
        .def("delete_actions", [](py::object self) { return base_class("Object").attr("delete_actions")(self); })
        .def("member_name", [](py::object self) -> py::object { return NodeView(self).name(); })
        .def("first_parameter_name",
             [](py::object self) -> py::object {
                 py::tuple names = node_function(self).attr("__code__").attr("co_varnames");
                 if (names.empty()) return py::none();
                 return names[0];
             })
        .def("to_public", [](py::object self) { return public_twin(self, "Method"); });
    method.action("Add")
        .field("replaced", any, core::unset_field())
        .def("build_fresh_member",
             [](py::object self) {
                 return fresh_member(ActionView(self).obj(), ActionView(self).parent(), /*required=*/true);
             })
        .def("execute", &add_method, py::arg("done"))
        .def("revert", &revert_add);
    method.action("DeepUpdate")
        .field("replacement", any, core::unset_field())
        .def_classmethod("is_needed",
                         [](py::object, py::object old, py::object new_) { return method_deep_update_needed(old, new_); },
                         py::arg("cls"), py::arg("old"), py::arg("new"))
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 self.attr("replacement") = replacement_of(self);
                 self.attr("patch_referrers")(ActionView(self).obj().py_obj(), self.attr("replacement"));
             },
             py::arg("done"));
    py::object Method = method.build(member_record_options());
    own_need_rule(Method.attr("DeepUpdate"), &method_deep_update_needed);
    publish_class_kind("Method", Method);
}

void declare_variants(py::module_ &m) {
    py::object options = member_record_options();
    py::object Method = class_kind("Method");

    Kind decorated(m, "DecoratedMethod", {member_class("DecoratedFunctionBase"), Method});
    decorated.type_name("DecoratedMethod").weight(py::int_(12));
    py::object DecoratedMethod = decorated.build(options);
    publish_class_kind("DecoratedMethod", DecoratedMethod);

    Kind holder(m, "DecoratedMethodObject", {member_class("DecoratedFunctionObjectBase"), Method});
    holder.type_name("DecoratedMethodObject")
        .weight(py::int_(12))
        .is_candidate([](py::handle kind, py::handle sym, py::handle py_obj, py::handle container) {
            return kind_is_candidate(member_class("DecoratedFunctionObjectBase"), sym, py_obj, container) &&
                   holds_function(kind, sym, py_obj);
        });
    holder.node().def("to_public", [](py::object self) { return public_twin(self, "DecoratedMethodObject"); });
    publish_class_kind("DecoratedMethodObject", holder.build(options));

    Kind cached(m, "CachedMethod", {member_class("CachedFunctionBase"), DecoratedMethod});
    cached.type_name("CachedMethod").weight(py::int_(30)).is_candidate(
        [](py::handle kind, py::handle, py::handle py_obj, py::handle) { return caches_function(kind, py_obj); });
    publish_class_kind("CachedMethod", cached.build(options));

    Kind lambda(m, "LambdaMethod", {Method, member_class("Lambda")});
    const ClassRef &lambda_ref = lambda.ref();
    // Only a plain function: a `staticmethod` over a lambda is callable and
    // carries the lambda's name too.
    lambda.type_name("LambdaMethod").is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) {
        if (!PyFunction_Check(py_obj.ptr())) return false;
        return equal(reinterpret_cast<PyFunctionObject *>(py_obj.ptr())->func_name, py::str("<lambda>"));
    });
    lambda.node()
        .def_classmethod("weight",
                         [lambda_ref](py::object cls) { return super_attr(lambda_ref, cls, "weight")() + py::int_(10); },
                         py::arg("cls"))
        .def("to_public", [](py::object self) { return public_twin(self, "LambdaMethod"); })
        .def("symbol_source", [](py::object, py::object symbol) -> py::object { return symbol.attr("info").attr("source"); },
             py::arg("symbol"))
        .def("pass_through", [](py::object, py::object first, py::object) { return first; }, py::arg("first"),
             py::arg("second"));
    publish_class_kind("LambdaMethod", lambda.build(options));
}

// --- WrapperDescriptor --------------------------------------------------------

// The function a generated method's code is read from: wrappers made with
// `functools.wraps` (a generated `__repr__` is one) are followed to it.
py::object generated_function(py::handle obj) {
    py::object at = py::reinterpret_borrow<py::object>(obj);
    for (int depth = 0; depth < 16; ++depth) {
        PyObject *inner = PyObject_GetAttrString(at.ptr(), "__wrapped__");
        if (!inner) {
            clear_ordinary_error();
            break;
        }
        at = py::reinterpret_steal<py::object>(inner);
    }
    return at;
}

// The text of what a closure cell holds (an empty cell has none).
py::object cell_text(py::handle cell) {
    PyObject *content = PyCell_Check(cell.ptr()) ? PyCell_GET(cell.ptr()) : nullptr;
    if (!content) return py::none();
    return py::repr(content);
}

bool generated_changed(py::object old, py::object new_) {
    py::object mine = NodeView(old).py_obj(), theirs = NodeView(new_).py_obj();
    if (mine.is(theirs)) return false;
    py::object a = generated_function(mine), b = generated_function(theirs);
    // An inherited method without code of its own (`object.__repr__`) against another object.
    if (!PyFunction_Check(a.ptr()) || !PyFunction_Check(b.ptr())) return true;
    if (!equal(a.attr("__code__"), b.attr("__code__"))) return true;
    // The new version's defaults stand for the running objects they will be
    // pointed at (`Color.RED` of the new version is the running `Color.RED`).
    for (const char *name : {"__defaults__", "__kwdefaults__"})
        if (!loosely_equal(a.attr(name), running_defaults_of(b, name, NodeView(new_).module(), NodeView(old).module())))
            return true;
    // What the fields hold (factories, types) reaches the code through its
    // closure; compared by their texts, as the field records are.
    PyObject *left = PyFunction_GET_CLOSURE(a.ptr()), *right = PyFunction_GET_CLOSURE(b.ptr());
    if (!left || !right) return (left == nullptr) != (right == nullptr);
    if (PyTuple_GET_SIZE(left) != PyTuple_GET_SIZE(right)) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(left); ++i)
        if (!loosely_equal(cell_text(PyTuple_GET_ITEM(left, i)), cell_text(PyTuple_GET_ITEM(right, i)))) return true;
    return false;
}

// A generated method closes over its class (a frozen class's `__setattr__`
// tests `type(self) is cls`): the new version's, taken for the live class,
// names the live class. What else it closes over that the new version made (a
// field's `default_factory=Tag`, a field's type) becomes the running program's
// own version of it.
void point_cells_at(py::handle func, py::handle fresh_class, py::handle live_class, py::handle live_module) {
    py::object at = py::reinterpret_borrow<py::object>(func);
    for (int depth = 0; depth < 16 && PyFunction_Check(at.ptr()); ++depth) {
        if (PyObject *closure = PyFunction_GET_CLOSURE(at.ptr())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
                PyObject *cell = PyTuple_GET_ITEM(closure, i);
                if (!PyCell_Check(cell) || !PyCell_GET(cell)) continue;
                if (PyCell_GET(cell) == fresh_class.ptr()) {
                    PyCell_Set(cell, live_class.ptr());
                } else if (py::object live = running_version(PyCell_GET(cell), live_module)) {
                    if (PyCell_Set(cell, live.ptr()) < 0) throw py::error_already_set();
                }
            }
        }
        PyObject *inner = PyObject_GetAttrString(at.ptr(), "__wrapped__");
        if (!inner) {
            clear_ordinary_error();
            break;
        }
        at = py::reinterpret_steal<py::object>(inner);
    }
}

void declare_wrapper_descriptor(py::module_ &m) {
    py::object any = core::any_type();
    Kind wrapper(m, "WrapperDescriptor", {class_kind("Method")});
    const ClassRef &cls = wrapper.ref();
    wrapper.type_name("WrapperDescriptor").weight(py::int_(20));
    wrapper.node()
        .field("source_symbol", any, core::unset_field())
        .def("__post_init__",
             [cls](py::object self) {
                 super_attr(cls, self, "__post_init__")();
                 py::object function_kind = trellic::import("source.source_model").attr("SourceFunction");
                 py::object info = function_kind.attr("Info")(py::list());
                 NodeView node(self);
                 node.set_source_symbol(function_kind.attr("Key")(
                     py::arg("name") = node.name(), py::arg("fullname") = py::str(text_of(node.fullname())),
                     py::arg("info") = info, py::arg("origin") = function_kind.attr("TYPE_NAME")));
             })
        .def("capture_code", [](py::object) {})
        .def("get_code",
             [](py::object) -> py::object {
                 raise_error(PyExc_RuntimeError, "WrapperDescriptor objects do not have code objs");
             })
        // The generated method is replaced on the class, never patched or
        // rebound elsewhere: the inherited `object.__repr__` and a generated
        // `__repr__` differ in type, and no deep update may touch the former.
        .def("compare",
             [](py::object self, py::object new_) {
                 py::list out;
                 py::object update = py::type::of(self).attr("Update");
                 if (truthy(update.attr("is_needed")(self, new_)))
                     out.append(update(py::arg("obj") = self, py::arg("new") = new_));
                 return out;
             },
             py::arg("new"));
    wrapper.action("Update")
        .field("old_py_obj", any, core::unset_field())
        .field("replaced", any, core::unset_field())
        .def("__post_init__", [](py::object self) { self.attr("old_py_obj") = ActionView(self).obj().py_obj(); })
        .def_classmethod("is_needed", [](py::object, py::object old, py::object new_) { return generated_changed(old, new_); },
                         py::arg("cls"), py::arg("old"), py::arg("new"))
        .def("execute",
             [](py::object self, py::object done) {
                 journal(self, done);
                 NodeView obj = ActionView(self).obj();
                 NodeView new_ = ActionView(self).new_();
                 py::object live = obj.parent().py_obj(), name = obj.name();
                 ActionView(self).set_replaced(own_value(live, name));
                 // A method the new class only inherits is inherited by the live class too.
                 py::object fresh_class = new_.parent().py_obj();
                 py::object generated = own_value(fresh_class, name);
                 if (!generated.is(absent())) {
                     point_cells_at(generated, fresh_class, live, obj.module().py_obj());
                     point_defaults_at_running_objects(generated, new_.module(), obj.module());
                 }
                 restore_own_value(live, name, generated);
             },
             py::arg("done"))
        .def("revert", [](py::object self) {
            if (!ActionView(self).has_replaced()) return;
            NodeView obj = ActionView(self).obj();
            restore_own_value(obj.parent().py_obj(), obj.name(), ActionView(self).replaced());
        });
    publish_class_kind("WrapperDescriptor", wrapper.build(member_record_options()));
}

// --- Class and static methods -------------------------------------------------

bool has_func(py::handle py_obj) {
    static PyObject *const func = interned("__func__");  // asked of every class member, by several kinds
    return has_attr(py_obj, func);
}


bool is_classmethod(py::handle obj) { return PyObject_TypeCheck(obj.ptr(), &PyClassMethod_Type) != 0; }
bool is_staticmethod(py::handle obj) { return PyObject_TypeCheck(obj.ptr(), &PyStaticMethod_Type) != 0; }

using Wrapper = bool (*)(py::handle);

// One family (`classmethod` or `staticmethod`): the plain kind, the decorated
// one and the cached one.
void declare_wrapped_family(py::module_ &m, py::object WrappedFunctionKind, const char *plain_name, Wrapper wraps,
                            int plain_weight, const char *decorated_name, const char *decorated_public,
                            const char *cached_name) {
    py::object options = member_record_options();
    std::string plain_text = plain_name;

    Kind plain(m, plain_name, {WrappedFunctionKind});
    plain.type_name(plain_name)
        .weight(py::int_(plain_weight))
        .parent_kinds([] { return kinds_list({class_kind("Class")}); })
        .is_candidate([wraps](py::handle, py::handle, py::handle py_obj, py::handle) {
            return wraps(py_obj) && PyFunction_Check(py::object(py_obj.attr("__func__")).ptr());
        });
    plain.node().def("to_public", [plain_text](py::object self) { return public_twin(self, plain_text.c_str()); });
    py::object Plain = plain.build(options);
    publish_class_kind(plain_name, Plain);

    // The function under the `classmethod`/`staticmethod`, unwrapped by the kind's `unwrap`.
    auto unwrapped = [](py::object self) {
        return kind_unwrap(type_of(self), NodeView(self).py_obj().attr("__func__"));
    };

    Kind decorated(m, decorated_name, {member_class("DecoratedFunctionBase"), Plain});
    decorated.type_name(decorated_name)
        .weight(py::int_(30))
        .is_candidate([wraps](py::handle kind, py::handle, py::handle py_obj, py::handle) {
            if (!has_func(py_obj)) return false;
            py::object func = py_obj.attr("__func__");
            if (!PyFunction_Check(func.ptr()) || kind_unwrap(kind, func).is(func)) return false;
            return wraps(py_obj);
        });
    decorated.node().def("get_function", unwrapped);
    if (decorated_public) {
        std::string record = decorated_public;
        decorated.node().def("to_public", [record](py::object self) { return public_twin(self, record.c_str()); });
    }
    publish_class_kind(decorated_name, decorated.build(options));

    std::string cached_text = cached_name;
    Kind cached(m, cached_name, {member_class("CachedFunctionBase"), member_class("DecoratedFunctionBase"), Plain});
    cached.type_name(cached_name)
        .weight(py::int_(40))
        .is_candidate([wraps](py::handle kind, py::handle, py::handle py_obj, py::handle) {
            return has_func(py_obj) && caches_function(kind, py_obj.attr("__func__")) && wraps(py_obj);
        });
    cached.node()
        .def("get_function", unwrapped)
        .def("to_public", [cached_text](py::object self) { return public_twin(self, cached_text.c_str()); });
    publish_class_kind(cached_name, cached.build(options));
}

}  // namespace

py::object build_fresh_member(py::handle new_node, py::handle live_container) {
    return fresh_member(new_node, live_container, /*required=*/true);
}

py::object guarded_class_code(py::handle symbol, py::handle globals, py::handle filename) {
    py::object injector = rewriting_injector();
    py::object code = class_block_code(symbol, globals, filename, injector);
    if (injector.is_none()) return code;
    // Every block of the class (its body, its functions, its nested classes)
    // carries its frame stamp, found by the line it begins on.
    py::object block_key = trellic::import("source.source_model").attr("SourceBlock").attr("Key");
    py::dict table;
    auto add = [&](py::handle key) {
        if (PyObject_IsInstance(key.ptr(), block_key.ptr()) == 1) table[key.attr("info").attr("lineno")] = key;
    };
    add(symbol);
    for (auto item : py::reinterpret_borrow<py::dict>(symbol.attr("all_symbols"))) add(item.second);
    py::object stamper = trellic::import("frames.frame_reload_manager").attr("CodeStamper")(py::arg("py_obj") = code);
    stamper.attr("stamp_tree")(table);
    code = utils::CodeTreeView(stamper).code();
    frames::arm_function_guards(code);
    return code;
}

void define_methods(py::module_ &m) {
    declare_method(m);
    declare_variants(m);
    declare_wrapper_descriptor(m);
}

void define_wrapped_methods(py::module_ &m) {
    py::object ABC = py::module_::import("abc").attr("ABC");
    Kind wrapped(m, "WrappedFunctionKind", {class_kind("Method"), ABC});
    wrapped.is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) { return has_func(py_obj); });
    wrapped.node().def("get_function",
                       [](py::object self) -> py::object { return NodeView(self).py_obj().attr("__func__"); });
    py::object WrappedFunctionKind = wrapped.build(member_record_options());
    publish_class_kind("WrappedFunctionKind", WrappedFunctionKind);

    declare_wrapped_family(m, WrappedFunctionKind, "ClassMethod", &is_classmethod, 15, "DecoratedClassMethod", nullptr,
                           "CachedClassMethod");
    declare_wrapped_family(m, WrappedFunctionKind, "StaticMethod", &is_staticmethod, 20, "DecoratedStaticMethod",
                           "DecoratedStaticMethod", "CachedStaticMethod");
}

}  // namespace trellic::objects
