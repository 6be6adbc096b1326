// The interop helpers at the Python boundary: cleanup on every way out of a
// scope, context managers offered every kind of exception, checked C-API calls
// that propagate the errors the plain calls drop.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <stdexcept>
#include <string>

#include "trellic/interop/interop.h"
#include "trellic/utils/utils.h"

namespace py = pybind11;

namespace {

// The code runs with a fresh dict as its globals, and that dict is returned: callers pick classes
// out of it by name and can run more code in it later.
py::object run(const char *code) {
    py::dict ns;
    py::exec(code, ns);
    return ns;
}

// A context manager recording what its `__exit__` was given; it suppresses when
// its `suppress` attribute is true.
py::object recorder(bool suppress) {
    // `events` ends up as "enter" followed by one tuple: type name, message, whether a traceback
    // was given, and whether the value is the exception Python is handling at that moment. On a
    // normal exit the first two are None.
    py::object ns = run(R"(
class Recorder:
    def __init__(self):
        self.events = []
        self.suppress = False
    def __enter__(self):
        self.events.append("enter")
    def __exit__(self, t, v, tb):
        import sys
        self.events.append((t.__name__ if t else None, str(v) if v else None, tb is not None,
                            sys.exc_info()[1] is v))
        return self.suppress
)");
    py::object cm = ns["Recorder"]();
    // `__exit__` returns this value, and a true result tells the with statement to swallow the
    // exception.
    cm.attr("suppress") = py::bool_(suppress);
    return cm;
}

std::string type_name(const py::error_already_set &e) { return py::str(e.type().attr("__name__")); }

}  // namespace

TEST(ScopeGuards, RunOnEveryWayOut) {
    struct Case {
        const char *name;
        int how;  // 0 normal, 1 C++ exception, 2 Python error
        int exits, fails;
    };
    // The exit guard must run once in all three cases, the fail guard in the last two, where an
    // exception leaves the scope.
    for (const Case &c : {Case{"normal", 0, 1, 0}, Case{"C++", 1, 1, 1}, Case{"Python", 2, 1, 1}}) {
        int exits = 0, fails = 0;
        try {
            // Both guards live inside the try block, so their destructors run while the stack
            // unwinds, before a handler is entered. The counters stand outside it and can be read
            // afterwards.
            trellic::ScopeExit on_exit([&] { ++exits; });
            trellic::ScopeFail on_fail([&] { ++fails; });
            if (c.how == 1) throw std::runtime_error("boom");
            if (c.how == 2) trellic::raise_error(PyExc_KeyError, "k");
        } catch (std::runtime_error &) {
        } catch (py::error_already_set &) {
        }
        EXPECT_EQ(exits, c.exits) << c.name;
        EXPECT_EQ(fails, c.fails) << c.name;
    }
}

TEST(ScopeGuards, FailingCleanupKeepsTheFirstErrorAndDismissStops) {
    try {
        // This cleanup throws while "first" is already unwinding the stack. Letting a second
        // exception out of the destructor would end the process through `std::terminate`, so the
        // guard has to hold it back and the ValueError must arrive.
        trellic::ScopeFail undo([] { trellic::raise_error(PyExc_OSError, "cleanup"); });
        trellic::raise_error(PyExc_ValueError, "first");
    } catch (py::error_already_set &e) {
        EXPECT_EQ(type_name(e), "ValueError");
    }
    // The dropped cleanup error must not stay behind in the interpreter's error indicator, where a
    // later C-API call would seem to have failed.
    EXPECT_FALSE(PyErr_Occurred());
    // On a normal exit the cleanup's own error propagates.
    EXPECT_THROW({ trellic::ScopeExit done([] { trellic::raise_error(PyExc_OSError, "late"); }); },
                 py::error_already_set);
    int runs = 0;
    {
        trellic::ScopeExit done([&] { ++runs; });
        // A dismissed guard does nothing at the end of its scope, so `runs` stays 0.
        done.dismiss();
    }
    EXPECT_EQ(runs, 0);
}

TEST(WithContext, ExitSeesEveryKindOfBodyException) {
    struct Case {
        const char *name;
        std::function<void()> body;
        const char *type;
    };
    // Three origins of an exception: one already set in Python, a pybind11 C++ exception that is
    // yet to become a Python error, and a plain C++ one. The last is expected as RuntimeError,
    // although pybind11's own translation for bound functions turns `std::length_error` into
    // ValueError.
    const Case cases[] = {
        {"python", [] { trellic::raise_error(PyExc_KeyError, "k"); }, "KeyError"},
        {"pybind11", [] { throw py::value_error("bad"); }, "ValueError"},
        {"std", [] { throw std::length_error("long"); }, "RuntimeError"},
    };
    for (const Case &c : cases) {
        // Not suppressed: __exit__ ran with the exception (as sys.exc_info()) and
        // a Python error of the same type propagates.
        py::object cm = recorder(false);
        // The order of the handlers matters: `py::error_already_set` derives from
        // `std::exception`, so the general handler placed first would take the Python errors as
        // well.
        try {
            trellic::with_context(cm, c.body);
            ADD_FAILURE() << c.name << ": nothing propagated";
        } catch (py::error_already_set &e) {
            EXPECT_EQ(type_name(e), c.type) << c.name;
        } catch (std::exception &) {
            ADD_FAILURE() << c.name << ": a C++ exception crossed the with statement";
        }
        py::list events = cm.attr("events");
        // An ASSERT, because the next line reads `events[1]`, which exists just when `__exit__`
        // was called.
        ASSERT_EQ(py::len(events), 2u) << c.name;
        py::tuple exit_args = events[1];
        EXPECT_EQ(py::str(exit_args[0]).cast<std::string>(), c.type) << c.name;
        EXPECT_TRUE(exit_args[3].cast<bool>()) << c.name << ": not the exception being handled";

        // Suppressed: with_context reports that the body did not finish.
        py::object quiet = recorder(true);
        EXPECT_FALSE(trellic::with_context(quiet, c.body)) << c.name;
        EXPECT_FALSE(PyErr_Occurred()) << c.name;
    }
    // The counterpart without an exception: the body finishes, the result is true, and `__exit__`
    // is given None as the type.
    py::object cm = recorder(false);
    EXPECT_TRUE(trellic::with_context(cm, [] {}));
    py::tuple clean = py::list(cm.attr("events"))[1];
    EXPECT_TRUE(clean[0].is_none());
}

TEST(WithContext, ErrorOfExitReplacesTheBodys) {
    py::object ns = run(R"(
class Strict:
    def __enter__(self): pass
    def __exit__(self, *a): raise PermissionError("from exit")
)");
    try {
        // As in a Python with statement, an error raised by `__exit__` takes the place of the
        // body's, so the caller sees PermissionError and not the RuntimeError.
        trellic::with_context(ns["Strict"](), [] { throw std::runtime_error("body"); });
        ADD_FAILURE();
    } catch (py::error_already_set &e) {
        EXPECT_EQ(type_name(e), "PermissionError");
    }
}

TEST(CheckedCalls, ErrorsOfUserMethodsPropagate) {
    // Each special method of `Bad` raises a type of its own, so the type that arrives tells which
    // method was called and that its error came through unchanged.
    py::object ns = run(R"(
class Bad:
    def __hash__(self): raise TypeError("no hash")
    def __eq__(self, other): raise ArithmeticError("no eq")
    def __bool__(self): raise LookupError("no bool")
class Odd:
    def __format__(self, spec): return "formatted"
)");
    py::object bad = ns["Bad"]();
    py::dict d;
    d["present"] = 1;
    EXPECT_EQ(trellic::dict_item(d, py::str("present")), d["present"].ptr());
    // A missing key gives a null pointer and no exception. Together with the throwing case below,
    // this lets a caller tell "absent" from "the lookup failed", which plain `PyDict_GetItem` does
    // not, as it suppresses errors.
    EXPECT_EQ(trellic::dict_item(d, py::str("absent")), nullptr);
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *type;
    };
    const Case cases[] = {
        {"dict_item", [&] { trellic::dict_item(d, bad); }, "TypeError"},
        {"equal", [&] { trellic::equal(bad, py::int_(1)); }, "ArithmeticError"},
        {"truthy", [&] { trellic::truthy(bad); }, "LookupError"},
    };
    for (const Case &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": the error was dropped";
        } catch (py::error_already_set &e) {
            EXPECT_EQ(type_name(e), c.type) << c.name;
        }
    }
    // `Odd` defines `__format__` but no `__str__`, so "formatted" shows that the text is made by
    // formatting, as in an f-string; `str()` would give object's default text.
    EXPECT_EQ(trellic::text_of(ns["Odd"]()), "formatted");
    EXPECT_EQ(trellic::text_of(py::int_(7)), "7");
}

TEST(CheckedCalls, ClearingKeepsInterruptsAndExits) {
    PyErr_SetString(PyExc_AttributeError, "gone");
    EXPECT_NO_THROW(trellic::clear_ordinary_error());
    EXPECT_FALSE(PyErr_Occurred());
    // These two derive from BaseException and not from Exception, so they are no ordinary errors.
    // The call must throw them on, which also takes them out of the error indicator before the
    // next round.
    for (PyObject *type : {PyExc_KeyboardInterrupt, PyExc_SystemExit}) {
        PyErr_SetNone(type);
        try {
            trellic::clear_ordinary_error();
            ADD_FAILURE() << "an interrupt or exit was cleared";
        } catch (py::error_already_set &e) {
            EXPECT_TRUE(e.matches(type));
        }
    }
    // hasattr on a proxy: its ordinary error reads as "no", an interrupt propagates.
    py::object ns = run(R"(
class Proxy:
    def __init__(self, error): self.error = error
    def __getattr__(self, name): raise self.error
)");
    // Python calls `__getattr__` after the normal lookup has failed, so "x" raises the stored
    // error while "error", an instance attribute, is simply found. The builtin `hasattr` would let
    // this RuntimeError through, since it treats AttributeError alone as "no".
    EXPECT_FALSE(trellic::has_attr(ns["Proxy"](py::module_::import("builtins").attr("RuntimeError")), "x"));
    EXPECT_TRUE(trellic::has_attr(ns["Proxy"](py::none()), "error"));
    EXPECT_THROW(trellic::has_attr(ns["Proxy"](py::handle(PyExc_KeyboardInterrupt)), "x"), py::error_already_set);
    EXPECT_FALSE(PyErr_Occurred());

    PyErr_SetNone(PyExc_KeyboardInterrupt);
    // A type that does not match gives false and leaves the error set, so the next call can still
    // find and clear it.
    EXPECT_FALSE(trellic::clear_error_if(PyExc_Exception));
    EXPECT_TRUE(trellic::clear_error_if(PyExc_KeyboardInterrupt));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(ClassRefs, CopiesShareTheSlot) {
    trellic::ClassRef ref;
    // The copy is made while the slot is empty. It must see the class set later through `ref`, so
    // the two have to share one slot and not a copied value.
    trellic::ClassRef copy = ref;
    EXPECT_FALSE(*copy);
    ref.set(py::module_::import("builtins").attr("dict"));
    EXPECT_TRUE(copy.get().is(py::module_::import("builtins").attr("dict")));
}

TEST(ClassRefs, OwnMethodOnlyWhereNothingReplacesIt) {
    py::object ns = run(R"(
class Base:
    pass
class Same(Base): pass
class Other(Base):
    def f(self): pass
class Wrapped(Base): pass
shadowed = Base()
shadowed.f = lambda: None
)");
    trellic::ClassRef base, wrapped;
    // The references are set before `f` and `g` are put on the classes, so the answers cannot rest
    // on what a class held at the time of `set`.
    base.set(ns["Base"]);
    wrapped.set(ns["Wrapped"]);
    // The class's own methods as pybind11 files a C++ method: wrapped as an instance method.
    for (const char *name : {"f", "g"})
        ns["Base"].attr(name) = py::cpp_function([](py::object) {}, py::name(name), py::is_method(ns["Base"]));
    ns["Wrapped"].attr("f") = py::cpp_function([](py::object) {}, py::name("f"), py::is_method(ns["Wrapped"]));
    // Put in its place on the class later, in Python (a wrapper of the method).
    py::exec("Wrapped.f = (lambda f: lambda self: f(self))(Wrapped.f)", ns);
    struct Case {
        const char *name, *method;
        const trellic::ClassRef &cls;
        py::object self;
        bool own;
    };
    // The answer depends on what a lookup on the instance would find: a replacement in a subclass,
    // in the instance's dict or on the class itself makes it false, and so does a name that does
    // not exist, without an error.
    const Case cases[] = {
        {"the class itself", "f", base, ns["Base"](), true},
        {"a subclass that keeps it", "f", base, ns["Same"](), true},
        {"a subclass that replaces it", "f", base, ns["Other"](), false},
        {"the instance's own attribute", "f", base, ns["shadowed"], false},
        {"another method", "g", base, ns["Same"](), true},
        {"a name the class lacks", "h", base, ns["Base"](), false},
        {"a function assigned to the class", "f", wrapped, ns["Wrapped"](), false},
    };
    for (const Case &c : cases) {
        // `own_method` takes a bare pointer, so this local keeps the string alive during the call.
        py::str name(c.method);
        EXPECT_EQ(trellic::own_method(c.cls, c.self, name.ptr()), c.own) << c.name;
    }
    EXPECT_FALSE(trellic::own_method(trellic::ClassRef(), ns["Base"](), py::str("f").ptr())) << "a class not made yet";
}

TEST(PathTexts, NormalAbsoluteTextsMakePathsThatPrintAsThemselves) {
    struct Case {
        const char *text;
        bool normal;
    };
    // Normal here means one leading slash, at least one component, and no empty, "." or ".."
    // component. "/" alone is refused although it is absolute. The escaped bytes are UTF-8, so
    // text outside ASCII is accepted.
    for (const Case &c : {Case{"/a/b/c.py", true}, Case{"/\xc3\xa9t\xc3\xa9/m.py", true}, Case{"/a", true},
                          Case{"/", false}, Case{"//a/b", false}, Case{"/a//b", false}, Case{"/a/./b", false},
                          Case{"/a/../b", false}, Case{"/a/b/", false}, Case{"a/b", false}, Case{"", false}}) {
        EXPECT_EQ(trellic::utils::normal_absolute(c.text), c.normal) << c.text;
        // `path_of_normal_text` is given just the texts that passed the check; the others stop
        // here.
        if (!c.normal) continue;
        py::str text(c.text);
        py::object path = trellic::utils::path_of_normal_text(text);
        py::object plain = py::module_::import("pathlib").attr("Path")(text);
        EXPECT_TRUE(path.equal(plain)) << c.text;
        EXPECT_TRUE(py::str(path).equal(py::str(plain))) << c.text;
        EXPECT_TRUE(path.attr("parts").equal(plain.attr("parts"))) << c.text;
        // Equal paths need equal hashes, or a path made this way would not be found in a dict or
        // set filled with ordinary ones.
        EXPECT_EQ(py::hash(path), py::hash(plain)) << c.text;
        // What is derived from the parts: the same paths as the plain one gives.
        EXPECT_TRUE(py::type::of(path).is(py::type::of(plain))) << c.text;
        for (const char *derived : {"parent", "name", "suffix", "anchor"})
            EXPECT_TRUE(path.attr(derived).equal(plain.attr(derived))) << c.text << " " << derived;
        EXPECT_TRUE(path.attr("joinpath")("x").equal(plain.attr("joinpath")("x"))) << c.text;
        // For "/a/b/c.py" the parent is "/a/b" and the relative path "c.py"; for "/a" they are "/"
        // and "a".
        EXPECT_TRUE(path.attr("relative_to")(plain.attr("parent")).equal(plain.attr("relative_to")(plain.attr("parent"))))
            << c.text;
    }
}
