// The two class helpers and the submodule registry, hosted under a root module
// of the test's own.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <functional>
#include <string>

#include "trellic/pyclass.h"
#include "trellic/submodules.h"

namespace py = pybind11;

namespace {

// The C++ side of the class bound in `selftest.probe`. `bump` returns the value after adding, so a
// fresh instance gives 1, then 2.
struct Counter {
    int n = 0;
};

// Kept in C++ because the module the failing body fills is gone from `sys.modules` after the
// error, so a count stored on it, as `body_runs` is on the probe module, would not reach the next
// attempt. Nothing resets it: the expected 2 covers the whole process.
int failing_body_runs = 0;

}  // namespace

// Python imports the parents of a dotted name first, so `import house_probe.selftest.probe` runs
// this body, and with it the installation of the registry, before the submodule is looked for.
PYBIND11_EMBEDDED_MODULE(house_probe, m) { trellic::install_submodules(m); }

TRELLIC_SUBMODULE("selftest.probe", m) {
    py::object int_type = py::module_::import("builtins").attr("int");
    // `x` has no default and so has to come before `y`. `frozen` together with the default `eq`
    // gives the record a hash of its field values, which a test needs to use a `Point` as a dict
    // key.
    trellic::PyClass(m, "Point")
        .field("x", int_type)
        .field("y", int_type, py::int_(0))
        .def("norm1", [](py::object self) {
            return py::int_(self.attr("x")).cast<long>() + py::int_(self.attr("y")).cast<long>();
        })
        .dataclass(py::dict(py::arg("frozen") = true));
    // pybind11 refuses to register one C++ type twice, so a plain `py::class_<Counter>` would
    // throw when a reload runs this body again.
    trellic::bind_class<Counter>(m, "Counter", [](auto &cls) {
        cls.def(py::init<>()).def("bump", [](Counter &c) { return ++c.n; });
    });
    // On the first run `getattr` falls back to 0, so 1 is stored. A reload runs the body on the
    // same module object, whose attributes survive, so the next run reads 1 and stores 2.
    m.attr("body_runs") = py::int_(py::module_::import("builtins").attr("getattr")(m, "body_runs", 0)) + py::int_(1);
}

// Records whose generated methods have the same texts: the same field names,
// other defaults.
TRELLIC_SUBMODULE("selftest.twins", m) {
    py::object int_type = py::module_::import("builtins").attr("int");
    py::object list = py::module_::import("builtins").attr("list");
    py::object field = py::module_::import("dataclasses").attr("field");
    // `dataclasses` puts a default into the text of `__init__` as a name and binds the value
    // separately. A method reused for its text alone would therefore give `Far` the 1 of `Near`,
    // or the reverse.
    trellic::PyClass(m, "Near").field("x", int_type).field("y", int_type, py::int_(1)).dataclass();
    trellic::PyClass(m, "Far").field("x", int_type).field("y", int_type, py::int_(2)).dataclass();
    trellic::PyClass(m, "Listed")
        .doc("Its own text.")
        .field("x", int_type)
        .field("y", int_type, field(py::arg("default_factory") = list))
        .dataclass();
    // `Near` is read back from the module, so it must have been made above. Inherited fields come
    // first, giving the order x, y, z, and `z` needs a default because `y` before it has one.
    trellic::PyClass(m, "Nearer")
        .base(m.attr("Near"))
        .field("z", list, field(py::arg("default_factory") = list))
        .dataclass();
}

// A record whose field without a default follows one with a default: refused
// when the class is made, as `dataclasses` refuses it.
TRELLIC_SUBMODULE("selftest.misordered", m) {
    py::object int_type = py::module_::import("builtins").attr("int");
    // The error is caught here so that the body ends normally and the import succeeds; the Python
    // test then reads the refusal as an ordinary attribute. If the class were made after all, the
    // None would fail that test's comparison.
    try {
        trellic::PyClass(m, "Misordered").field("x", int_type, py::int_(1)).field("y", int_type).dataclass();
        m.attr("refusal") = py::none();
    } catch (py::error_already_set &e) {
        m.attr("refusal") = py::str(py::type::of(e.value()).attr("__name__")) + py::str(": ") + py::str(e.value());
    }
}

// Record shapes made twice: through `PyClass::dataclass` (the tool's path) and
// as plain `dataclasses.dataclass(cls, **options)` makes them, as "<Name>Stock".
TRELLIC_SUBMODULE("selftest.shapes", m) {
    py::module_ builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int"), str_type = builtins.attr("str"), list = builtins.attr("list");
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    py::object class_var = py::module_::import("typing").attr("ClassVar")[int_type];
    using Spec = std::function<void(trellic::PyClass &)>;
    // Runs one spec against two builders, so a spec is called twice and must describe the same
    // class each time. The `field(...)` calls stand inside the lambdas because `dataclasses`
    // writes the name and type into a Field object: each class needs objects of its own.
    auto both = [&](const char *name, const Spec &spec, py::dict options, const char *base = nullptr) {
        trellic::PyClass ours(m, name);
        if (base) ours.base(m.attr(base));
        spec(ours);
        ours.dataclass(options);
        std::string stock_name = std::string(name) + "Stock";
        trellic::PyClass stock(m, stock_name);
        // The stock class derives from the stock base, "PlainStock" for "Plain", so that nothing
        // made by `PyClass::dataclass` enters the reference side.
        if (base) stock.base(m.attr((std::string(base) + "Stock").c_str()));
        spec(stock);
        m.attr(stock_name.c_str()) = dataclasses.attr("dataclass")(stock.build(), **options);
    };
    both("Plain", [&](trellic::PyClass &c) { c.field("x", int_type).field("y", str_type, py::str("a")); }, py::dict());
    both("Options", [&](trellic::PyClass &c) {
        // `hidden` is missing from repr and comparison, `made` calls a factory, `later` is no
        // parameter but still reads as None, and `named` can be given by keyword alone.
        // `Options(1, named=4)` has hidden=0, made=[], later=None and named=4.
        c.field("x", int_type)
            .field("hidden", int_type, field(py::arg("default") = 0, py::arg("repr") = false, py::arg("compare") = false))
            .field("made", list, field(py::arg("default_factory") = list))
            .field("later", int_type, field(py::arg("init") = false, py::arg("default") = py::none()))
            .field("named", int_type, field(py::arg("kw_only") = true, py::arg("default") = 3,
                                            py::arg("metadata") = py::dict(py::arg("unit") = "s")));
    }, py::dict());
    both("Derived", [&](trellic::PyClass &c) {
        // Redeclaring `y` replaces its default but keeps its place from the base, so the order is
        // x, y, z and `Derived(1)` has y="b" and z=9.
        c.field("y", str_type, py::str("b")).field("z", int_type, py::int_(9));
    }, py::dict(), "Plain");
    both("Quiet", [&](trellic::PyClass &c) { c.field("x", int_type); },
         py::dict(py::arg("repr") = false, py::arg("eq") = false));
    // No `__init__` is generated, so nothing accepts a value for x; the test leaves out the step
    // that makes instances for this shape.
    both("Bare", [&](trellic::PyClass &c) { c.field("x", int_type); }, py::dict(py::arg("init") = false));
    both("OwnMethods", [&](trellic::PyClass &c) {
        // A field called `self` clashes with the usual first parameter, so `dataclasses` has to
        // pick another name for that one. The class's own `__eq__` must be kept, and the generated
        // `__init__` must call `__post_init__`, which shows as `seen` among the instance's
        // attributes.
        c.field("self", int_type)
            .def("__eq__", [](py::object, py::object) { return true; }, py::arg("other"))
            .def("__post_init__", [](py::object self) { self.attr("seen") = true; });
    }, py::dict());
    both("OwnHash", [&](trellic::PyClass &c) {
        // With `eq` on and `frozen` off, `dataclasses` sets `__hash__` to None unless the class
        // defines one itself, as here.
        c.field("x", int_type).def("__hash__", [](py::object) { return 7; });
    }, py::dict());
    both("Marked", [&](trellic::PyClass &c) {
        // `count` is a class variable and so no parameter of `__init__`: `Marked(1)` sets x to 1
        // and text to its default 1. The type of `text` is the string "int", the form annotations
        // take when their evaluation is postponed.
        c.field("x", int_type).field("count", class_var, py::int_(0)).field("text", py::str("int"), py::int_(1));
    }, py::dict());
}

TRELLIC_SUBMODULE("selftest.failing", m) {
    ++failing_body_runs;
    // Leaves the module partly filled when the error comes. An import that kept this module would
    // hand it to the second attempt in place of the error.
    m.attr("half_done") = true;
    throw py::value_error("bad setting");
}

TRELLIC_SUBMODULE("selftest.generic", m) {
    py::module_ typing = py::module_::import("typing");
    py::object T = typing.attr("TypeVar")("T");
    // `Generic[T]` is not a class, so it has to be resolved to a real base as a class statement
    // does. `ABC` brings the metaclass that refuses instances while abstract names remain.
    // `describe` has a body and is abstract all the same: a subclass must override it but may call
    // it through `super()`.
    trellic::PyClass(m, "Box")
        .base(py::module_::import("abc").attr("ABC"))
        .base(typing.attr("Generic")[T])
        .abstract("kind")
        .abstract("describe", [](py::object self) { return py::str("box of ") + py::str(self.attr("value")); })
        .def("__init__", [](py::object self, py::object value) { self.attr("value") = value; })
        .def("get", [](py::object self) { return self.attr("value"); })
        .build();
}

// A metaclass's own `__prepare__` gives the namespace the body fills, asked
// with the class's keywords; a plain metaclass's (type's) gives an empty one.
TRELLIC_SUBMODULE("selftest.prepared", m) {
    py::dict scope;
    // `prepared_for` lands on the class because it is in the namespace `__prepare__` returns.
    // `__new__` accepts the keywords but does not pass them on, since `object.__init_subclass__`
    // would reject `flavour` with a TypeError.
    py::exec(R"(
class Prepared(type):
    @classmethod
    def __prepare__(meta, name, bases, **kwargs):
        return {"prepared_for": (name, bases, kwargs)}
    def __new__(meta, name, bases, ns, **kwargs):
        return super().__new__(meta, name, bases, ns)
    def __init__(cls, name, bases, ns, **kwargs):
        super().__init__(name, bases, ns)
class Plain(type):
    pass
)",
             scope);
    trellic::PyClass(m, "Own").metaclass(scope["Prepared"]).keyword("flavour", py::str("sweet")).attr("x", py::int_(1)).build();
    trellic::PyClass(m, "Stock").metaclass(scope["Plain"]).attr("x", py::int_(2)).build();
}

TEST(PyClass, MetaclassPrepareGivesTheNamespace) {
    py::dict scope;
    // `__module__` standing before `x` in the class's dict shows that it is written before the
    // attributes, as a class statement does it.
    py::exec(R"(
from house_probe.selftest.prepared import Own, Stock
assert Own.prepared_for == ("Own", (), {"flavour": "sweet"}) and Own.x == 1
assert not hasattr(Stock, "prepared_for") and Stock.x == 2 and type(Stock).__name__ == "Plain"
assert list(vars(Stock))[:2] == ["__module__", "x"] and Stock.__qualname__ == "Stock"
)",
             scope);
}

TEST(Submodules, ImportRunsBodyOnceAndRegistersModule) {
    py::dict scope;
    // A repeated import finds the module in `sys.modules` and runs nothing, whereas a reload runs
    // the body. The counts 1 and 2 hold as long as nothing reloaded the probe earlier in the
    // process; the BindClass test, which also does so, is declared later.
    py::exec(R"(
import sys, importlib
import house_probe.selftest.probe as probe
assert sys.modules["house_probe.selftest.probe"] is probe
assert probe.__file__.endswith("/trellic/selftest/probe.py"), probe.__file__
pkg = sys.modules["house_probe.selftest"]
assert pkg.__path__ == [] and pkg.__file__.endswith("/trellic/selftest/__init__.py")
import house_probe.selftest.probe
assert probe.body_runs == 1
importlib.reload(probe)
assert probe.body_runs == 2
missing = None
try:
    import house_probe.selftest.nope
except ModuleNotFoundError as e:
    missing = e.name
assert missing == "house_probe.selftest.nope", missing
)",
             scope);
}

TEST(Submodules, FailingBodyFailsOnlyThatImportAndRetries) {
    py::dict scope;
    // If the first failure left the module in `sys.modules`, the second pass would import it
    // without an error and `errors` would hold one entry. The last import shows that other
    // submodules still load afterwards.
    py::exec(R"(
import sys
errors = []
for _ in range(2):
    try:
        import house_probe.selftest.failing
    except ValueError as e:
        errors.append(str(e))
assert errors == ["bad setting", "bad setting"], errors
assert "house_probe.selftest.failing" not in sys.modules
import house_probe.selftest.probe
)",
             scope);
    EXPECT_EQ(failing_body_runs, 2);
}

TEST(PyClass, RuntimeDataclassWithCppMethodPickles) {
    py::dict scope;
    // Pickle stores a class as its module and qualified name and finds it again by import, so both
    // must lead back to this `Point`. `Sub(1, 1)` reaches the C++ method through `super()` and
    // gives (1 + 1) * 10 = 20.
    py::exec(R"(
import pickle, dataclasses
from house_probe.selftest.probe import Point
p = Point(2, 5)
assert p.norm1() == 7
assert Point.__module__ == "house_probe.selftest.probe" and Point.__qualname__ == "Point"
assert dataclasses.is_dataclass(Point) and [f.name for f in dataclasses.fields(Point)] == ["x", "y"]
q = pickle.loads(pickle.dumps(p))
assert q == p and q is not p and type(q) is Point
try:
    p.x = 3
    raise AssertionError("frozen dataclass accepted an assignment")
except dataclasses.FrozenInstanceError:
    pass
class Sub(Point):
    def norm1(self):
        return super().norm1() * 10
assert Sub(1, 1).norm1() == 20
)",
             scope);
}

TEST(PyClass, DataclassesSharingMethodTextsKeepTheirOwnDefaults) {
    py::dict scope;
    // The raw string needs the delimiter `py` because the code contains `)"`, which would end a
    // plain one. `_create_fn` is compared across the import that makes the records, so a
    // replacement put in for the build must be gone after it.
    py::exec(R"py(
import dataclasses, inspect
stock = dataclasses._create_fn
from house_probe.selftest.twins import Near, Far, Listed
assert dataclasses._create_fn is stock
assert (Near(0).y, Far(0).y, Listed(0).y) == (1, 2, [])
assert Listed(0).y is not Listed(0).y
assert Near.__init__ is not Far.__init__ and Near.__init__.__qualname__ == "Near.__init__"
assert repr(Far(3)) == "Far(x=3, y=2)" and Near(1) == Near(1) and Near(1, 2) != Far(1, 2)
assert (Near.__doc__, Far(0).__doc__, Listed.__doc__) == ("Near(x: int, y: int = 1)", "Far(x: int, y: int = 2)", "Its own text.")
assert str(inspect.signature(Far)) == "(x: int, y: int = 2) -> None"
)py",
             scope);
}

// The generated methods are made when first looked up: through a subclass, by
// `super()`, by the interpreter's slots (construction, comparison, hashing).
TEST(PyClass, DataclassMethodsMadeAtFirstUseLandInTheirOwnClass) {
    py::dict scope;
    // `vars(Near)` reads the class's dict directly: after `Plain(5)` the real function must be
    // stored in `Near`, where it was found, and not in `Plain`. Generated equality demands the
    // same class, hence `Calls() != Far(7)` despite equal fields. In the looped repr the brackets
    // come from the list and the dots from the record's own recursion guard.
    py::exec(R"py(
import dataclasses, inspect
from house_probe.selftest.twins import Near, Far, Nearer
from house_probe.selftest.probe import Point
class Plain(Near):
    pass
assert Plain(5).y == 1 and "__init__" not in vars(Plain)
made = vars(Near)["__init__"]
assert inspect.isfunction(made) and made.__qualname__ == "Near.__init__" and Near.__init__ is made
class Calls(Far):
    def __init__(self):
        super().__init__(7)
assert (Calls().x, Calls().y) == (7, 2) and Calls() != Far(7) and Far(7) == Far(7, 2)
assert [f.name for f in dataclasses.fields(Nearer)] == ["x", "y", "z"]
n = Nearer(1)
assert (n.y, n.z) == (1, []) and n.z is not Nearer(1).z
assert dataclasses.replace(n, y=3) == Nearer(1, 3, []) and n != Near(1, 1)
assert repr(n) == "Nearer(x=1, y=1, z=[])" and Nearer.__doc__ == "Nearer(x: int, y: int = 1, z: list = <factory>)"
assert Point(1, 2) == Point(1, 2) and hash(Point(1, 2)) == hash((1, 2)) and {Point(1, 2): 0}[Point(1, 2)] == 0
assert vars(Point)["__hash__"].__qualname__ == "Point.__hash__" and Nearer.__hash__ is None
from house_probe.selftest.twins import Listed
looped = Listed(0)
looped.y.append(looped)
assert repr(looped) == "Listed(x=0, y=[...])" and vars(Listed)["__repr__"].__qualname__ == "Listed.__repr__"
from house_probe.selftest.misordered import refusal
assert refusal == "TypeError: non-default argument 'y' follows default argument", refusal
)py",
             scope);
}

// The tool's path gives each record what plain `dataclasses` gives it: the
// same field records, parameters, match arguments, hash, the same generated
// methods' code, signature and docstring, and the same behaviour.
TEST(PyClass, DataclassShapesMatchPlainDataclasses) {
    py::dict scope;
    // `code` looks through `__wrapped__` because the generated `__repr__` sits inside a recursion
    // guard, whose code would be the same for every class. Class names are cut out before texts
    // are compared, since "Plain(x=1, y='a')" and "PlainStock(x=1, y='a')" differ in nothing else.
    // The repr of an instance is compared where one was generated; object's own contains an
    // address.
    py::exec(R"py(
import dataclasses, inspect
import house_probe.selftest.shapes as shapes
ATTRS = ["name", "type", "default", "default_factory", "init", "repr", "hash", "compare", "metadata", "kw_only",
         "_field_type"]
def code(fn):
    c = getattr(fn, "__wrapped__", fn).__code__
    return (c.co_code, c.co_consts, c.co_names, c.co_varnames, c.co_freevars)
for name, args, kwargs in [("Plain", (1,), {}), ("Options", (1,), {"named": 4}), ("Derived", (1,), {}),
                           ("Quiet", (1,), {}), ("Bare", (), {}), ("OwnMethods", (5,), {}), ("OwnHash", (1,), {}),
                           ("Marked", (1,), {})]:
    ours, stock = getattr(shapes, name), getattr(shapes, name + "Stock")
    where = name
    assert [[getattr(f, a) for a in ATTRS] for f in ours.__dataclass_fields__.values()] == \
        [[getattr(f, a) for a in ATTRS] for f in stock.__dataclass_fields__.values()], where
    assert repr(ours.__dataclass_params__) == repr(stock.__dataclass_params__), where
    assert getattr(ours, "__match_args__", None) == getattr(stock, "__match_args__", None), where
    assert str(inspect.signature(ours)) == str(inspect.signature(stock)), where
    assert ours.__doc__.replace(name, "") == stock.__doc__.replace(name + "Stock", ""), where
    for method in ["__init__", "__repr__", "__eq__", "__hash__"]:
        a, b = getattr(ours, method), getattr(stock, method)
        assert (method in vars(ours)) == (method in vars(stock)), (where, method)
        if inspect.isfunction(getattr(b, "__wrapped__", b)):
            assert code(a) == code(b), (where, method)
        else:
            assert (a is None) == (b is None), (where, method)
    assert sorted(set(vars(ours)) - {"__doc__"}) == sorted(set(vars(stock)) - {"__doc__"}), where
    for attr in ["hidden", "made", "later", "count", "y"]:
        assert (attr in vars(ours), vars(ours).get(attr)) == (attr in vars(stock), vars(stock).get(attr)), (where, attr)
    if name != "Bare":
        x, y = ours(*args, **kwargs), stock(*args, **kwargs)
        assert vars(x) == vars(y), where
        if "__repr__" in vars(stock):
            assert repr(x).replace(name, "") == repr(y).replace(name + "Stock", ""), where
        assert (x == ours(*args, **kwargs)) == (y == stock(*args, **kwargs)), where
)py",
             scope);
}

TEST(PyClass, GenericAbstractBaseWithCppInit) {
    py::dict scope;
    // `HalfBox` overrides `kind` alone and must still be refused because of `describe`.
    // `IntBox(4)` stores its value through the C++ `__init__`, so `describe` gives "box of 4" from
    // the base plus "!".
    py::exec(R"(
from house_probe.selftest.generic import Box
try:
    Box(1)
    raise AssertionError("abstract class instantiated")
except TypeError:
    pass
class IntBox(Box[int]):
    def kind(self):
        return "int"
    def describe(self):
        return super().describe() + "!"
class HalfBox(Box[int]):
    def kind(self):
        return "half"
try:
    HalfBox(1)
    raise AssertionError("abstract method with a body is not abstract")
except TypeError:
    pass
b = IntBox(4)
assert b.get() == 4 and b.kind() == "int" and b.describe() == "box of 4!"
assert Box.__abstractmethods__ == {"kind", "describe"}
assert Box[int].__origin__ is Box
)",
             scope);
}

TEST(BindClass, SecondBodyRunRebindsSameType) {
    py::dict scope;
    // `first` is taken before the reload, so the identity check compares the types of two body
    // runs. The `bump` calls then show that the type still works after the second run.
    py::exec(R"(
import importlib
import house_probe.selftest.probe as probe
first = probe.Counter
importlib.reload(probe)
assert probe.Counter is first
c = probe.Counter()
assert (c.bump(), c.bump()) == (1, 2)
)",
             scope);
}
