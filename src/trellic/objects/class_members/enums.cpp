// Enumerations: `Enum` for a class derived from `enum.Enum` (compared as a
// class), `EnumAttr` for one of its members. A member whose value changed keeps
// its identity (stored references and `is` tests stay valid): the live member
// takes the new value, and the class's value lookup (`Color(2)`) is brought in
// line. A member added to or removed from the class is entered in, or taken out
// of, the class's member tables as the class statement would have made them.
//
// What cannot change in place is refused: a member of an enumeration with a
// data type (`IntEnum`, `StrEnum`, ...) is itself the old value and would go on
// comparing and hashing as it; a flag enumeration keeps masks and combined
// members computed from its members' values.
#include "trellic/core/record.h"
#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/interop/interop.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members/index.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

py::object enum_module() { return py::module_::import("enum"); }

bool is_enum_class(py::handle obj) {
    if (!PyType_Check(obj.ptr())) return false;
    int sub = PyObject_IsSubclass(obj.ptr(), enum_module().attr("Enum").ptr());
    if (sub < 0) throw py::error_already_set();
    return sub == 1;
}

bool is_flag_class(py::handle cls) {
    int sub = PyObject_IsSubclass(cls.ptr(), enum_module().attr("Flag").ptr());
    if (sub < 0) throw py::error_already_set();
    return sub == 1;
}

py::object type_setattr() { return py::module_::import("builtins").attr("type").attr("__setattr__"); }
py::object type_delattr() { return py::module_::import("builtins").attr("type").attr("__delattr__"); }

[[noreturn]] void refuse(const char *reason, py::handle node) {
    py::dict data;
    data["reason"] = reason;
    data["member"] = diagnostics::alias_dotted_name(NodeView(node).fullname());
    diagnostics::raise_internal_error(data);
}

py::object copy_of(py::handle table) { return py::module_::import("copy").attr("copy")(table); }

// The member tables of an enumeration class, as they stand; `restore` puts
// them back in place (the same objects, their old contents and order).
struct Tables {
    static void save(py::object action, py::handle cls) {
        // Copies: the tables themselves stay the class's.
        py::dict saved;
        saved["names"] = copy_of(cls.attr("_member_names_"));
        saved["members"] = copy_of(cls.attr("_member_map_"));
        saved["values"] = copy_of(cls.attr("_value2member_map_"));
        saved["unhashable"] = copy_of(py::getattr(cls, "_unhashable_values_", py::list()));
        action.attr("saved_tables") = saved;
    }
    static void restore(py::object action, py::handle cls) {
        py::dict saved = action.attr("saved_tables");
        py::object names = cls.attr("_member_names_");
        names.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), saved["names"]);
        const std::pair<const char *, const char *> tables[] = {{"_member_map_", "members"},
                                                                 {"_value2member_map_", "values"}};
        for (const auto &[table, key] : tables) {
            py::object live = cls.attr(table);
            live.attr("clear")();
            live.attr("update")(saved[key]);
        }
        if (has_attr(cls, "_unhashable_values_")) {
            py::object unhashable = cls.attr("_unhashable_values_");
            unhashable.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), saved["unhashable"]);
        }
    }
};

// Files `member` under `value` in the class's value lookup, as the class
// statement does.
void file_value(py::handle cls, py::handle value, py::handle member) {
    py::object values = cls.attr("_value2member_map_");
    PyObject *found = PyObject_CallMethod(values.ptr(), "setdefault", "OO", value.ptr(), member.ptr());
    if (found) {
        Py_DECREF(found);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // an unhashable value is looked up by scanning
    if (has_attr(cls, "_unhashable_values_")) cls.attr("_unhashable_values_").attr("append")(value);
}

// Takes `member` out of the value lookup (the entries that name it).
void unfile_member(py::handle cls, py::handle member) {
    py::dict values = cls.attr("_value2member_map_");
    py::list keys;
    for (auto item : values)
        if (item.second.is(member)) keys.append(item.first);
    for (py::handle key : keys) values.attr("pop")(key);
}

void update_post_init(const ClassRef &update, py::object self) {
    super_attr(update, self, "__post_init__")();
    NodeView obj = ActionView(self).obj();
    py::object cls = py::type::of(obj.py_obj());
    if (is_flag_class(cls)) refuse("Changed value of flag member", obj);
    if (!cls.attr("_member_type_").is(py::module_::import("builtins").attr("object")))
        refuse("Changed value of data-type enum member", obj);
    self.attr("old_value") = obj.py_obj().attr("_value_");
}

void update_execute(py::object self, py::object done) {
    journal(self, done);
    py::object member = ActionView(self).obj().py_obj();
    py::object cls = py::type::of(member);
    Tables::save(self, cls);
    py::object value = ActionView(self).new_().py_obj().attr("_value_");
    member.attr("_value_") = value;
    unfile_member(cls, member);
    file_value(cls, value, member);
}

void update_revert(py::object self) {
    py::object member = ActionView(self).obj().py_obj();
    member.attr("_value_") = self.attr("old_value");
    if (has_attr(self, "saved_tables")) Tables::restore(self, py::type::of(member));
}

void check_flag(py::object action, const char *reason) {
    py::object cls = ActionView(action).parent().py_obj();
    if (is_flag_class(cls)) refuse(reason, ActionView(action).obj());
}

void add_execute(py::object self, py::object done) {
    journal(self, done);
    py::object cls = ActionView(self).parent().py_obj(), obj = ActionView(self).obj();
    py::object member = NodeView(obj).py_obj(), name = NodeView(obj).name();
    ActionView(self).set_replaced(own_value(cls, name));
    Tables::save(self, cls);
    py::setattr(member, "__class__", cls);
    member.attr("__objclass__") = cls;
    member.attr("_sort_order_") = py::len(cls.attr("_member_names_"));
    type_setattr()(cls, name, member);
    cls.attr("_member_names_").attr("append")(name);
    cls.attr("_member_map_")[name] = member;
    file_value(cls, member.attr("_value_"), member);
}

void delete_execute(py::object self, py::object done) {
    journal(self, done);
    py::object cls = ActionView(self).parent().py_obj(), obj = ActionView(self).obj();
    py::object member = NodeView(obj).py_obj(), name = NodeView(obj).name();
    ActionView(self).set_replaced(own_value(cls, name));
    Tables::save(self, cls);
    py::list names = cls.attr("_member_names_");
    if (names.contains(name)) names.attr("remove")(name);
    cls.attr("_member_map_").attr("pop")(name, py::none());
    unfile_member(cls, member);
    if (!own_value(cls, name).is(absent())) type_delattr()(cls, name);
}

// Puts back the class attribute and the member tables as they were before the
// action ran.
void revert_tables(py::object self) {
    if (!ActionView(self).has_replaced()) return;
    py::object cls = ActionView(self).parent().py_obj(), name = ActionView(self).obj().name();
    py::object saved = ActionView(self).replaced();
    if (has_attr(self, "saved_tables")) Tables::restore(self, cls);
    bool present = !own_value(cls, name).is(absent());
    if (saved.is(absent())) {
        if (present) type_delattr()(cls, name);
    } else {
        type_setattr()(cls, name, saved);
    }
}

// An action that enters a member in the class's tables or takes it out.
void declare_member_table_action(PyClass &action, const ClassRef &cls, const char *refused,
                                 void (*execute)(py::object, py::object)) {
    py::object any = core::any_type();
    action.field("replaced", any, core::unset_field())
        .field("saved_tables", any, core::unset_field())
        .def("__post_init__",
             [cls, refused](py::object self) {
                 super_attr(cls, self, "__post_init__")();
                 check_flag(self, refused);
             })
        .def("execute", execute, py::arg("done"))
        .def("revert", &revert_tables);
}

// An alias (a second name for a member) stored in, or taken out of, the live
// class is entered in, or taken out of, its name table as the class statement
// makes it (`__members__`, `Color["ALIAS"]`); the members themselves go
// through their own actions.
void set_enum_member(py::object self, py::object child) {
    class_kind("Class").attr("set_member")(self, child);
    py::object cls = NodeView(self).py_obj(), name = NodeView(child).name(), value = NodeView(child).py_obj();
    if (!is_instance(value, cls) || py::list(cls.attr("_member_names_")).contains(name)) return;
    cls.attr("_member_map_")[name] = value;
}

void remove_enum_member(py::object self, py::object child) {
    py::object cls = NodeView(self).py_obj(), name = NodeView(child).name();
    // (the class refuses to delete a name of its table)
    if (!py::list(cls.attr("_member_names_")).contains(name)) cls.attr("_member_map_").attr("pop")(name, py::none());
    class_kind("Class").attr("remove_member")(self, child);
}

}  // namespace

void define_enums(py::module_ &m) {
    py::object any = core::any_type();
    py::object options = member_record_options();

    Kind enum_kind(m, "Enum", {class_kind("Class")});
    enum_kind.type_name("Enum")
        .parent_kinds([] { return kinds_list({module_kind(), class_kind("Class")}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) { return is_enum_class(py_obj); })
        .weight(py::int_(40));
    enum_kind.node()
        .def("set_member", &set_enum_member, py::arg("child"))
        .def("remove_member", &remove_enum_member, py::arg("child"))
        .def("to_public", [](py::object self) { return public_twin(self, "Enum"); });
    publish_class_kind("Enum", enum_kind.build(options));

    Kind attr(m, "EnumAttr", {base_class("Object")});
    const ClassRef &update = attr.action_ref("Update"), &add = attr.action_ref("Add"), &del = attr.action_ref("Delete");
    attr.type_name("EnumAttr")
        .parent_kinds([] { return kinds_list({class_kind("Enum")}); })
        .is_candidate([](py::handle, py::handle, py::handle py_obj, py::handle) {
            return is_instance(py_obj, enum_module().attr("Enum"));
        })
        .weight(py::int_(40));
    attr.node()
        .def("values_equal",
             [](py::object self, py::object other) {
                 py::object mine = NodeView(self).py_obj().attr("_value_");
                 py::object theirs = NodeView(other).py_obj().attr("_value_");
                 PyObject *result = PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
                 if (!result) throw py::error_already_set();
                 return py::reinterpret_steal<py::object>(result);
             },
             py::arg("other"))
        .def("to_public", [](py::object self) { return public_twin(self, "EnumAttr"); });
    attr.action("Update")
        .field("old_value", any, core::unset_field())
        .field("saved_tables", any, core::unset_field())
        .def("__post_init__", [update](py::object self) { update_post_init(update, self); })
        .def("execute", &update_execute, py::arg("done"))
        .def("revert", &update_revert);
    declare_member_table_action(attr.action("Add"), add, "Added flag member", &add_execute);
    declare_member_table_action(attr.action("Delete"), del, "Deleted flag member", &delete_execute);
    publish_class_kind("EnumAttr", attr.build(options));
}

}  // namespace trellic::objects
