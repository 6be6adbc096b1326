"""The class-member kinds over real classes: which kind each member gets and
which function it patches, what a new version of a class yields, and the actions
executed and reverted on the running classes (a revert puts back exactly what
was there)."""
import enum
import functools
import textwrap
import types

import pytest

from kavesto.trellic import public
from kavesto.trellic.diagnostics.errors import InternalError
from kavesto.trellic.objects import class_members as cm
from members_testing import described, execute, kinds, live, revert  # noqa: F401

KINDS = '''
import dataclasses
import enum
import functools


def deco(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)
    return wrapper


class Holder:
    def __init__(self, f):
        self.f = f

    def __call__(self, *args):
        return self.f(*args)


def outside(self):
    return "outside"


class Base:
    def hello(self):
        return "base"


class A(Base):
    __all__ = ["plain"]
    value = 1
    table = {"a": 1}

    def plain(self, a, *, b=1):
        return super().hello()

    @deco
    def decorated(self):
        return 2

    @functools.lru_cache()
    def cached(self, n):
        return n

    @Holder
    def held(self):
        return 3

    lam = lambda self: 4

    @classmethod
    def cm(cls):
        return cls

    @classmethod
    @deco
    def dcm(cls):
        return 5

    @classmethod
    @functools.lru_cache()
    def ccm(cls, n):
        return n

    @staticmethod
    def sm():
        return 6

    @staticmethod
    @deco
    def dsm():
        return 7

    @staticmethod
    @functools.lru_cache()
    def csm(n):
        return n

    sl = staticmethod(lambda: 8)

    @property
    def prop(self):
        return 9

    @prop.setter
    def prop(self, value):
        pass

    from_outside = property(outside)
    builtin = property(len)
    again = plain

    class Inner:
        def im(self):
            return 10

    class Colour(enum.Enum):
        RED = 1

    @dataclasses.dataclass
    class Point:
        x: int = 0


A.runtime = 11
Alias = A


class Colour(enum.IntEnum):
    RED = 1
    CRIMSON = 1


@dataclasses.dataclass
class Point:
    x: int = 0

    def __init__(self, x=0):
        self.x = x


class Sub(Point):
    pass
'''


def test_kind_of_each_class_member(live):
    node = live.load(KINDS)
    app = node.py_obj
    assert kinds(node)["A"] == "Class" and kinds(node)["Alias"] == "Reference"
    assert kinds(node["A"]) == {
        "__all__": "List", "value": "Variable", "table": "Dictionary", "plain": "Method",
        "decorated": "DecoratedMethod", "cached": "CachedMethod", "held": "DecoratedMethodObject",
        "lam": "LambdaMethod", "cm": "ClassMethod", "dcm": "DecoratedClassMethod", "ccm": "CachedClassMethod",
        "sm": "StaticMethod", "dsm": "DecoratedStaticMethod", "csm": "CachedStaticMethod", "sl": "StaticMethod",
        "prop": "Property", "from_outside": "Property", "builtin": "Variable", "again": "Reference",
        "Inner": "Class", "Colour": "Enum", "Point": "DataClass",
    }  # `runtime` (set after the class statement) has no source in the class: left out
    assert kinds(node["A"]["prop"]) == {"fget": "PropertyGet", "fset": "PropertySet"}
    assert node["A"]["from_outside"]["fget"].source_symbol is None  # no accessor of that name in the class
    assert kinds(node["Colour"]) == {"RED": "EnumAttr", "CRIMSON": "Reference"}  # an alias
    generated = {name: "WrapperDescriptor" for name in ("__init__", "__repr__", "__eq__", "__lt__", "__le__",
                                                          "__gt__", "__ge__", "__hash__", "__setattr__", "__delattr__")}
    assert kinds(node["Sub"]) == generated and kinds(node["A"]["Point"]) == {"x": "Variable", **generated}
    assert kinds(node["Point"])["__init__"] == "Method"  # the class's own, not a generated one
    assert type(node["Sub"]).__name__ == "DataClass"     # a dataclass's subclass without a decorator
    a = app.A
    innermost = {
        "plain": a.__dict__["plain"], "decorated": a.__dict__["decorated"].__wrapped__,
        "cached": a.__dict__["cached"].__wrapped__, "held": a.__dict__["held"].f, "lam": a.__dict__["lam"],
        "cm": a.__dict__["cm"].__func__, "dcm": a.__dict__["dcm"].__func__.__wrapped__,
        "ccm": a.__dict__["ccm"].__func__.__wrapped__, "sm": a.__dict__["sm"].__func__,
        "dsm": a.__dict__["dsm"].__func__.__wrapped__, "csm": a.__dict__["csm"].__func__.__wrapped__,
        "sl": a.__dict__["sl"].__func__,
    }
    for name, function in innermost.items():
        assert node["A"][name].get_function() is function, name
        assert node["A"][name].get_code() is function.__code__, name
    assert node["A"]["prop"]["fset"].get_function() is a.prop.fset
    assert node["A"]["prop"]["fget"].owner_class is node["A"] and node["A"]["plain"].owner_class is node["A"]


def test_generated_methods_of_a_dataclass(live):
    node = live.load(KINDS)
    point = node["A"]["Point"]
    assert list(point.children) == ["x", "__init__", "__repr__", "__eq__", "__lt__", "__le__", "__gt__", "__ge__",
                                    "__hash__", "__setattr__", "__delattr__"]
    init = point["__init__"]
    assert init.py_obj is node.py_obj.A.Point.__init__ and init.source_symbol.fullname == "app.A.Point.__init__"
    assert type(init.source_symbol.info).__name__ == "Info" and not hasattr(init, "captured_code")
    with pytest.raises(RuntimeError, match="WrapperDescriptor objects do not have code objs"):
        init.get_code()
    assert point["__lt__"].py_obj is object.__lt__  # not generated: the inherited one stands in
    assert point["__hash__"].py_obj is None


@pytest.mark.parametrize("kind, value, expected", [
    (cm.Class, int, True), (cm.Class, 1, False), (cm.Enum, enum.Enum, True), (cm.Enum, enum.IntFlag, True),
    (cm.Enum, int, False), (cm.EnumAttr, enum.Enum("E", "X").X, True), (cm.EnumAttr, 1, False),
    (cm.Property, property(lambda s: 1), True), (cm.Property, property(), False), (cm.Property, property(len), False),
    (cm.Property, property(lambda s: 1, len), False), (cm.ClassMethod, classmethod(len), True),
    (cm.StaticMethod, classmethod(len), False), (cm.LambdaMethod, staticmethod(lambda: 0), False),
    (cm.LambdaMethod, lambda: 0, True), (cm.DecoratedClassMethod, classmethod(lambda c: 0), False),
    (cm.CachedStaticMethod, staticmethod(functools.lru_cache()(lambda: 0)), True),
    (cm.CachedClassMethod, staticmethod(functools.lru_cache()(lambda: 0)), False),
])
def test_candidate_tests(kind, value, expected):
    assert bool(kind.is_candidate(sym=getattr(value, "__name__", "x"), py_obj=value)) is expected


def test_a_class_is_a_candidate_only_under_its_own_name():
    assert cm.Class.is_candidate(sym="int", py_obj=int) and not cm.Class.is_candidate(sym="Integer", py_obj=int)
    assert cm.Enum.is_candidate(sym="Other", py_obj=enum.Enum)  # the enum test does not look at the name


def test_weights_and_registry_order():
    assert cm.__all__ == ["Property", "PropertyGet", "PropertySet", "PropertyDel", "Class", "DataClass", "Method",
                          "DecoratedMethod", "CachedMethod", "ClassMethod", "DecoratedClassMethod",
                          "CachedClassMethod", "StaticMethod", "Enum", "EnumAttr", "LambdaMethod",
                          "DecoratedStaticMethod", "CachedStaticMethod", "DecoratedMethodObject"]
    weights = {name: getattr(cm, name).weight() for name in cm.__all__}
    assert weights == {"Property": 10, "PropertyGet": 10, "PropertySet": 10, "PropertyDel": 10, "Class": 30,
                       "DataClass": 30, "Method": 10, "DecoratedMethod": 12, "CachedMethod": 30, "ClassMethod": 15,
                       "DecoratedClassMethod": 30, "CachedClassMethod": 40, "StaticMethod": 20, "Enum": 40,
                       "EnumAttr": 40, "LambdaMethod": 20, "DecoratedStaticMethod": 30, "CachedStaticMethod": 40,
                       "DecoratedMethodObject": 12}
    assert cm.WrapperDescriptor.weight() == 20 and "WrapperDescriptor" not in cm.__all__
    assert cm.PropertySet.accessor_path("value") == "value.fset" and cm.PropertyMethod.accessor_attr is NotImplemented


def test_parent_kinds(live):
    registry = live.core.kind_registry.kinds_by_container
    assert cm.PropertyGet in registry[cm.Property] and cm.PropertyGet not in registry[cm.Class]
    assert cm.EnumAttr in registry[cm.Enum] and cm.EnumAttr not in registry[cm.Class]
    for kind in (cm.Method, cm.Property, cm.Class, cm.Enum, cm.DataClass, cm.StaticMethod):
        assert kind in registry[cm.Class] and kind in registry[cm.DataClass]
    assert cm.Method not in registry[type(live.load("x = 1"))]


def test_public_twins(live):
    node = live.load(KINDS)
    a = node["A"]
    twins = {name: type(a[name].to_public()).__name__ for name in a.children}
    assert twins == {
        "__all__": "List", "value": "Variable", "table": "Dictionary", "plain": "Method", "decorated": "Method",
        "cached": "Method", "held": "DecoratedMethodObject", "lam": "LambdaMethod", "cm": "ClassMethod",
        "dcm": "ClassMethod", "ccm": "CachedClassMethod", "sm": "StaticMethod", "dsm": "DecoratedStaticMethod",
        "csm": "CachedStaticMethod", "sl": "StaticMethod", "prop": "Property", "from_outside": "Property",
        "builtin": "Variable", "again": "Reference", "Inner": "Class", "Colour": "Enum", "Point": "DataClass",
    }
    assert type(a["prop"]["fset"].to_public()) is public.PropertySet
    assert type(node["Colour"]["RED"].to_public()) is public.EnumAttr
    assert a["Point"]["__init__"].to_public().py_obj is a.py_obj.Point.__init__
    assert repr(cm.Class.Add(parent=node, obj=a)) == "Add " + repr(a)


def test_method_helpers(live):
    node = live.load(KINDS)
    plain = node["A"]["plain"]
    assert plain.parameter_names() == ["self", "a", "b"] and plain.first_parameter_name() == "self"
    assert plain.member_name() == "plain"
    bare = cm.Method(module=node, py_obj=lambda: None, sym="bare", parent=node["A"], source_symbol=None)
    assert bare.first_parameter_name() is None
    assert node["A"]["lam"].pass_through(1, 2) == 1
    assert node["A"]["lam"].symbol_source(node["A"]["lam"].source_symbol).strip() == "lam = lambda self: 4"
