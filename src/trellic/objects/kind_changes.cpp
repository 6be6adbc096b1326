// A save that gives a name another kind of value: `CONFIG = {...}` saved as
// `CONFIG = None`, a dictionary saved as a list, an imported module's name
// bound to a number. The running node and its new version are of different
// kinds, so neither kind's own comparison applies.
//
// A plain value bound by name (a module global, a class attribute, a
// dictionary item) is rebound to the new value: the user's text says so, and
// the uses of the name elsewhere are refreshed as for any changed value. A
// value whose statement the save left as it was keeps its running object (a
// global that starts as None and is filled at run time). Anything else (a
// function or class on either side, an element of a sequence) is refused as
// not reloadable, with the value's name and both kinds for the message.
#include <utility>

#include "trellic/diagnostics/anonymizer.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/objects/base.h"
#include "trellic/objects/class_members_internal.h"
#include "trellic/objects/internal.h"
#include "trellic/objects/members_internal.h"
#include "trellic/objects/module_members.h"

namespace trellic::objects {

namespace {

bool is_plain_value_node(py::handle node) {
    for (const char *kind : {"Variable", "Dictionary", "Iterable", "Reference", "Import", "HeavyObject"})
        if (is_instance(node, member_class(kind))) return true;
    return false;
}

bool rebinds_by_name(py::handle parent) {
    return is_instance(parent, module_kind()) || is_class_node(parent) || is_instance(parent, member_class("Dictionary"));
}

// The kinds as the user knows them: the values' types, or the nodes' kinds
// where the types are the same (a dataclass and a plain class are both `type`).
std::pair<py::str, py::str> kinds_of(py::handle old, py::handle new_) {
    py::object old_type = py::type::of(NodeView(old).py_obj()), new_type = py::type::of(NodeView(new_).py_obj());
    if (!old_type.is(new_type)) return {py::str(old_type.attr("__name__")), py::str(new_type.attr("__name__"))};
    return {py::str(old.attr("TYPE_NAME")), py::str(new_.attr("TYPE_NAME"))};
}

}  // namespace

py::list kind_change_actions(py::object old, py::object new_) {
    py::list out;
    NodeView parent = NodeView(old).parent();
    if (is_plain_value_node(old) && is_plain_value_node(new_) && !parent.is_none() && rebinds_by_name(parent)) {
        if (keeps_running_value(old, new_)) return out;
        out.append(member_class("Variable").attr("Update")(py::arg("obj") = old, py::arg("new") = new_));
        extend(out, old.attr("find_uses")());
        return out;
    }
    py::dict data;
    data["reason"] = "Changed kind of value";
    data["value"] = diagnostics::alias_dotted_name(NodeView(old).fullname());
    auto [old_kind, new_kind] = kinds_of(old, new_);
    data["old_kind"] = old_kind;
    data["new_kind"] = new_kind;
    diagnostics::raise_internal_error(data);
}

}  // namespace trellic::objects
