// Typed views of the object tree's records for the C++ code of every folder: a
// node (`NodeView`) and an action (`ActionView`). A view is a `py::object` (a
// reference of its own to the record, usable wherever an object is) with an
// accessor per field, each reading or writing through the one `Field` that
// names it, so the field names of these families are written here alone. A
// field that holds a node gives a view of it:
//
//     NodeView node(child);
//     if (node.py_obj().is(value)) return node.parent();
//     ActionView(self).obj().py_obj()
//
// A view converts implicitly from any handle, so a C++ function can take one as
// its parameter; a hot loop may read through the field itself
// (`get_attr(child, node_fields::py_obj.name())`), which takes no reference of
// the node. Only fields that several files read belong here; a field one file
// alone uses stays a plain attribute of that file. `tests/cpp/test_views.cpp`
// checks that every field named here is declared by the class given as its
// owner.
#pragma once

#include <pybind11/pybind11.h>

#include "trellic/interop/field.h"

namespace trellic::objects {

namespace py = pybind11;

namespace node_fields {
inline Field module{"module", "objects.base", "BaseObject"};  // the module node the node belongs to
inline Field py_obj{"py_obj", "objects.base", "BaseObject"};  // the live object
inline Field name{"name", "objects.base", "BaseObject"};
inline Field fullname{"fullname", "objects.base", "BaseObject"};  // a property: the dotted name in the tree
inline Field sym{"sym", "objects.base", "Object"};                // the key in the parent's members
inline Field parent{"parent", "objects.base", "Object"};          // the container node, or None at the top
inline Field children{"children", "objects.base", "Container"};   // dict: name -> child node
inline Field source_symbol{"source_symbol", "objects.base", "SourcedContainer"};  // its block in the source model
}  // namespace node_fields

class NodeView : public RecordView {
public:
    using RecordView::RecordView;

    NodeView module() const { return NodeView(node_fields::module.get(*this)); }
    void set_module(py::handle value) const { node_fields::module.set(*this, value); }
    py::object py_obj() const { return node_fields::py_obj.get(*this); }
    void set_py_obj(py::handle value) const { node_fields::py_obj.set(*this, value); }
    py::object name() const { return node_fields::name.get(*this); }
    void set_name(py::handle value) const { node_fields::name.set(*this, value); }
    py::object fullname() const { return node_fields::fullname.get(*this); }
    py::object sym() const { return node_fields::sym.get(*this); }
    NodeView parent() const { return NodeView(node_fields::parent.get(*this)); }
    void set_parent(py::handle value) const { node_fields::parent.set(*this, value); }
    py::object children() const { return node_fields::children.get(*this); }
    void set_children(py::handle value) const { node_fields::children.set(*this, value); }
    py::object source_symbol() const { return node_fields::source_symbol.get(*this); }
    void set_source_symbol(py::handle value) const { node_fields::source_symbol.set(*this, value); }

    static const FieldList &fields() {
        static const FieldList all{
            &node_fields::module, &node_fields::py_obj, &node_fields::name,     &node_fields::fullname,
            &node_fields::sym,    &node_fields::parent, &node_fields::children, &node_fields::source_symbol};
        return all;
    }
};

namespace action_fields {
inline Field obj{"obj", "objects.base", "Action"};            // the node the action is about (the old one)
inline Field new_{"new", "objects.base", "Object.Update"};    // an update's node of the new version
inline Field parent{"parent", "objects.base", "Object.Add"};  // an add's or delete's container node
// The class's own value of the attribute that an add or a replacement took
// over, kept for its revert; unset until the action changed anything.
inline Field replaced{"replaced", "objects.class_members", "Method.Add"};
}  // namespace action_fields

class ActionView : public RecordView {
public:
    using RecordView::RecordView;

    NodeView obj() const { return NodeView(action_fields::obj.get(*this)); }
    NodeView new_() const { return NodeView(action_fields::new_.get(*this)); }
    NodeView parent() const { return NodeView(action_fields::parent.get(*this)); }
    py::object replaced() const { return action_fields::replaced.get(*this); }
    void set_replaced(py::handle value) const { action_fields::replaced.set(*this, value); }
    bool has_replaced() const { return action_fields::replaced.in(*this); }

    static const FieldList &fields() {
        static const FieldList all{&action_fields::obj, &action_fields::new_, &action_fields::parent,
                                                    &action_fields::replaced};
        return all;
    }
};

}  // namespace trellic::objects
