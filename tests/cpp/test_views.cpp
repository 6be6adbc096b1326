// The typed views of the record families: every field a view names is declared
// by the class given as its owner (so a misspelt field fails here, not in the
// middle of a reload), and a field read keeps the error policy of the house.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <string>

#include "trellic/frames/frames.h"
#include "trellic/objects/node_view.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"

namespace py = pybind11;
using trellic::Field;

namespace {

// The owner class of `field`, from its module.
py::object owner_of(const Field &field) {
    py::object owner = trellic::import(field.module());
    std::string dotted = field.owner();
    for (size_t start = 0; start <= dotted.size();) {
        size_t end = dotted.find('.', start);
        if (end == std::string::npos) end = dotted.size();
        owner = owner.attr(py::str(dotted.substr(start, end - start)));
        start = end + 1;
    }
    return owner;
}

// Whether the owner declares the field: a dataclass field, or an attribute of
// the class (a property, a class constant).
bool declared(const Field &field) {
    py::object owner = owner_of(field);
    py::object fields = py::getattr(owner, "__dataclass_fields__", py::dict());
    return fields.contains(field.text()) || py::hasattr(owner, field.text());
}

// Every field of a view is declared by its owner, a class of the view's family.
void expect_declared(const trellic::FieldList &fields, const char *module, const char *family) {
    py::object base = trellic::import(module).attr(family);
    for (const Field *field : fields) {
        SCOPED_TRACE(std::string(field->owner()) + "." + field->text());
        EXPECT_TRUE(declared(*field));
        EXPECT_TRUE(PyObject_IsSubclass(owner_of(*field).ptr(), base.ptr()) == 1);
    }
}

}  // namespace

TEST(RecordViews, EveryFieldIsDeclaredByItsOwner) {
    py::module_::import("house_probe");
    expect_declared(trellic::objects::NodeView::fields(), "objects.base", "BaseObject");
    expect_declared(trellic::objects::ActionView::fields(), "objects.base", "Action");
    expect_declared(trellic::frames::FrameRecordView::fields(), "objects.base", "BaseObject");
    expect_declared(trellic::utils::CodeTreeView::fields(), "utils.code", "CodeTree");
    expect_declared(trellic::frames::StampView::fields(), "frames.frame_reload_manager", "FrameMetadata");
    // The check is not vacuous: a misspelt field or a field of another class fails it.
    Field misspelt{"py_objs", "objects.base", "BaseObject"};
    Field elsewhere{"children", "objects.base", "Object"};
    EXPECT_FALSE(declared(misspelt));
    EXPECT_FALSE(declared(elsewhere));
}

TEST(RecordViews, FieldReadsKeepTheErrorPolicy) {
    py::dict scope;
    py::exec(R"(
class Plain:
    py_obj = 1
class Failing:
    @property
    def py_obj(self):
        raise ValueError("no value")
class Interrupted:
    @property
    def py_obj(self):
        raise KeyboardInterrupt
)", scope);
    // Kept for the process, as the tool's own fields are: a field holds its
    // interned name for good.
    static Field field{"py_obj", "objects.base", "BaseObject"};
    py::object fallback = py::str("fallback");
    EXPECT_EQ(field.get(scope["Plain"]()).cast<int>(), 1);
    EXPECT_TRUE(field.get_or(scope["Failing"](), fallback).is(fallback));
    EXPECT_FALSE(field.in(scope["Failing"]()));
    EXPECT_FALSE(PyErr_Occurred());
    try {
        field.get(scope["Failing"]());
        ADD_FAILURE() << "a failed read must raise";
    } catch (py::error_already_set &e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
    }
    for (bool use_in : {false, true}) {
        try {
            if (use_in)
                field.in(scope["Interrupted"]());
            else
                field.get_or(scope["Interrupted"](), fallback);
            ADD_FAILURE() << "an interrupt must propagate";
        } catch (py::error_already_set &e) {
            EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
        }
    }
    // A set writes the attribute.
    py::object plain = scope["Plain"]();
    field.set(plain, py::int_(2));
    EXPECT_EQ(field.get(plain).cast<int>(), 2);
}
