// Node kinds written in C++ with `objects::Kind`: nested actions derived from
// the base kind's, class-level hooks reachable from Python and called directly
// by the tree builder unless a subclass replaces them.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include "trellic/objects/base.h"

namespace py = pybind11;
using namespace trellic::objects;

namespace {

// Goes up each time the C++ is_candidate lambda runs. The test sets it back to zero before a group
// of calls, so the count shows whether that group reached C++ or a Python override.
int direct_calls = 0;

// Returns a new, empty module already entered in sys.modules as probe_kinds, so code that looks a
// class's module up by name finds it. A second call would put another empty module in its place.
py::module_ kinds_module() {
    py::module_::import("house_probe");
    py::module_ m = py::module_::import("types").attr("ModuleType")("probe_kinds");
    py::module_::import("sys").attr("modules")["probe_kinds"] = m;
    return m;
}

}  // namespace

TEST(ObjectKinds, NestedActionsAndHooks) {
    py::module_ m = kinds_module();
    Kind probe(m, "Probe", {base_class("Object")});
    probe.type_name("Probe")
        .weight(py::int_(7))
        .is_candidate([](py::handle, py::handle sym, py::handle, py::handle) {
            // Counted on calls from Python and on direct calls alike, which is why the count is
            // reset between the two groups below.
            ++direct_calls;
            return py::str(sym).cast<std::string>() == "yes";
        })
        .parent_kinds([] { return kinds_list({base_class("Container")}); });
    // No bases are passed here, so the action derives from the base kind's Update, as the
    // __bases__ check below confirms. Refresh has no counterpart to inherit from and names its
    // base itself.
    probe.action("Update").def("execute", [](py::object self, py::object done) {
        journal(self, done);
        self.attr("ran") = true;
    });
    probe.action("Refresh", {base_class("Action")}).attr("name", py::str("Refresh"));
    py::object Probe = probe.build();

    py::object Object = base_class("Object");
    EXPECT_TRUE(py::object(Probe.attr("Update").attr("__bases__")[py::int_(0)]).is(Object.attr("Update")));
    // Add was not declared on the probe, so the lookup must give the very class of Object, not a
    // copy or a subclass.
    EXPECT_TRUE(py::object(Probe.attr("Add")).is(Object.attr("Add")));
    EXPECT_EQ(std::string(py::str(Probe.attr("Update").attr("__qualname__"))), "Probe.Update");
    EXPECT_EQ(std::string(py::str(Probe.attr("Refresh").attr("__qualname__"))), "Probe.Refresh");
    EXPECT_TRUE(py::bool_(py::module_::import("dataclasses").attr("is_dataclass")(Probe.attr("Refresh"))));
    EXPECT_EQ(Probe.attr("weight")().cast<int>(), 7);
    EXPECT_EQ(kind_weight(Probe).cast<int>(), 7);
    // Calls the hook as Python code would, by keyword and without a container, so the built method
    // must expose these names and a default for the rest. This call also raises the count.
    EXPECT_TRUE(py::bool_(Probe.attr("is_candidate")(py::arg("sym") = "yes", py::arg("py_obj") = 1)));

    direct_calls = 0;
    EXPECT_TRUE(kind_is_candidate(Probe, py::str("yes"), py::int_(1), py::none()));
    EXPECT_FALSE(kind_is_candidate(Probe, py::str("no"), py::int_(1), py::none()));
    // Two calls, one accepted and one refused, each ran the lambda once.
    EXPECT_EQ(direct_calls, 2);

    // A subclass written in Python replaces a hook: its own runs instead.
    py::dict scope;
    scope["Probe"] = Probe;
    py::exec(R"(
import dataclasses
@dataclasses.dataclass(repr=False, eq=False)
class Picky(Probe):
    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return sym == "picky"
    @classmethod
    def weight(cls):
        return 9
)", scope);
    py::object Picky = scope["Picky"];
    direct_calls = 0;
    EXPECT_TRUE(kind_is_candidate(Picky, py::str("picky"), py::int_(1), py::none()));
    // The C++ lambda would accept "yes", so a false result here shows the override's answer was
    // used, and the zero count below shows that the lambda did not run at all.
    EXPECT_FALSE(kind_is_candidate(Picky, py::str("yes"), py::int_(1), py::none()));
    EXPECT_EQ(direct_calls, 0);
    EXPECT_EQ(kind_weight(Picky).cast<int>(), 9);

    // The inherited creator builds the subclass with the container's module.
    py::object container = py::module_::import("types").attr("SimpleNamespace")(py::arg("module") = "owner");
    py::object node = kind_create(Picky, py::str("n"), py::int_(5), container);
    EXPECT_TRUE(py::type::of(node).is(Picky));
    EXPECT_EQ(std::string(py::str(node.attr("name"))), "n");
    EXPECT_EQ(std::string(py::str(node.attr("module"))), "owner");
}

TEST(ObjectKinds, SortByPriorityIsStable) {
    py::module_::import("house_probe");
    py::dict scope;
    py::exec(R"(
class A:
    def __init__(self, name, priority):
        self.name, self.PRIORITY = name, priority
items = [A("a", 100), A("m", 50), A("b", 100), A("z", 100.5)]
)", scope);
    // 100.5 beats 100, so z comes first; a and b tie at 100 and keep their input order; m with 50
    // is last, which gives "zabm".
    py::list sorted = sort_by_priority(scope["items"]);
    std::string order;
    for (auto item : sorted) order += py::str(item.attr("name")).cast<std::string>();
    EXPECT_EQ(order, "zabm");
    // The slice drops z and leaves integer priorities only: 100, 50, 100. The tie between a and b
    // must again keep its order.
    py::list ints = sort_by_priority(py::list(scope["items"])[py::slice(0, 3, 1)]);
    order.clear();
    for (auto item : ints) order += py::str(item.attr("name")).cast<std::string>();
    EXPECT_EQ(order, "abm");
}

// The vectorcall helper's fixed argument buffer: a call with more arguments than
// it holds raises before anything is written past it.
TEST(ObjectKinds, CallRefusesMoreArgumentsThanItsBuffer) {
    py::object collect = py::eval("lambda *a, **k: len(a) + len(k)");
    py::object one = py::int_(1);
    // Eleven arguments are the most that must still pass; the lambda returns how many reached it.
    EXPECT_EQ(call(collect, {one, one, one, one, one, one, one, one, one, one, one}).cast<int>(), 11);
    try {
        call(collect, {one, one, one, one, one, one, one, one, one, one, one, one});
        ADD_FAILURE() << "twelve arguments were accepted";
    } catch (py::error_already_set &e) {
        EXPECT_TRUE(e.matches(PyExc_AssertionError));
    }
    static PyObject *const keywords = keyword_names({"a", "b"});
    // Ten positional and two keyword values make twelve, so the limit applies to their sum and not
    // to either list alone.
    EXPECT_THROW(call(collect, {one, one, one, one, one, one, one, one, one, one}, {one, one}, keywords),
                 py::error_already_set);
}
