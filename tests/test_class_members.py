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
from kavesto.trellic.diagnostics.errors import InternalError, UserCodeError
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


def Opaque(f):
    return Holder(functools.partial(f))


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
    joined = staticmethod(len)

    @Opaque
    def opaque(self):
        return 12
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
        "prop": "Property", "from_outside": "Property", "builtin": "Variable", "joined": "Variable",
        "opaque": "Variable", "again": "Reference", "Inner": "Class", "Colour": "Enum", "Point": "DataClass",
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
    (cm.Property, property(lambda s: 1, len), False), (cm.ClassMethod, classmethod(lambda c: 0), True),
    (cm.StaticMethod, classmethod(lambda: 0), False), (cm.StaticMethod, staticmethod(len), False),
    (cm.ClassMethod, classmethod(functools.partial(len)), False),
    (cm.CachedMethod, functools.lru_cache()(len), False), (cm.CachedMethod, functools.lru_cache()(lambda: 0), True),
    (cm.CachedStaticMethod, staticmethod(functools.lru_cache()(len)), False), (cm.LambdaMethod, staticmethod(lambda: 0), False),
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


def test_a_replaced_member_filter_is_followed(live, monkeypatch):
    text = "class C:\n    def m(self):\n        return 1\n\n    def n(self):\n        return 2\n"
    assert list(live.load(text)["C"].children) == ["m", "n"]
    monkeypatch.setattr(cm.Class, "include_member", lambda self, sym, py_obj: sym == "m")
    children = live.load(text)["C"].children
    assert list(children) == ["n"]


def test_public_twins(live):
    node = live.load(KINDS)
    a = node["A"]
    twins = {name: type(a[name].to_public()).__name__ for name in a.children}
    assert twins == {
        "__all__": "List", "value": "Variable", "table": "Dictionary", "plain": "Method", "decorated": "Method",
        "cached": "Method", "held": "DecoratedMethodObject", "lam": "LambdaMethod", "cm": "ClassMethod",
        "dcm": "ClassMethod", "ccm": "CachedClassMethod", "sm": "StaticMethod", "dsm": "DecoratedStaticMethod",
        "csm": "CachedStaticMethod", "sl": "StaticMethod", "prop": "Property", "from_outside": "Property",
        "builtin": "Variable", "joined": "Variable", "opaque": "Variable", "again": "Reference", "Inner": "Class",
        "Colour": "Enum", "Point": "DataClass",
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


# ---------------------------------------------------------------------------
# Comparing two versions of a module's classes

RESERVE = "\n" * 8  # blank lines that a longer edit above takes, so that later lines keep their numbers

BASE = f'''
import dataclasses
import enum
import functools


def deco(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return ("decorated", f(*args, **kwargs))
    return wrapper


class Base:
    def hello(self):
        return "base"
    # Base ends{RESERVE}

class Other:
    pass


class A(Base):

    def m(self, a=1, *, k=2):
        return a

    @deco
    def d(self):
        return 1

    @property
    def p(self):
        return self.__dict__.get("_p", 1)

    @p.deleter
    def p(self):
        self.__dict__.pop("_p", None)

    @classmethod
    def c(cls):
        return 1

    @staticmethod
    def s():
        return 1

    @functools.lru_cache()
    def cached(self, n):
        return n

    l = lambda self: 1

    class Inner:
        x = 1
    # A ends{RESERVE}

class E(enum.Enum):
    X = 1
    Y = 2
    # E ends{RESERVE}

class I(enum.IntEnum):
    X = 1


class F(enum.Flag):
    X = 1
    # F ends{RESERVE}

@dataclasses.dataclass
class D:
    x: int = 0
    # D fields ends{RESERVE}
    def meth(self):
        return 1
# module ends{RESERVE}'''

DELETER = "    @p.deleter\n    def p(self):\n        self.__dict__.pop(\"_p\", None)\n"
SETTER = "    @p.setter\n    def p(self, value):\n        self.__dict__[\"_p\"] = value\n"


def edit(text, *edits):
    """The text with each (old, new) applied once, every later line kept at its
    number: a shorter text is padded with blank lines, a longer one takes the
    blank lines that follow it."""
    for old, new in edits:
        at = text.index(old)
        grow = new.count("\n") - old.count("\n")
        new += "\n" * max(0, -grow)
        end = at + len(old)
        if grow > 0:
            assert text[end:end + grow] == "\n" * grow, old
            end += grow
        text = text[:at] + new + text[end:]
    return text


def at_end(name, text):
    marker = f"    # {name} ends\n" if name != "module" else "# module ends\n"
    return (marker, text + marker)


@pytest.mark.parametrize("edits, actions", [
    ([], []),
    ([("return a\n", "return a + 1\n")], ["Update Method: app.A.m"]),
    ([("a=1", "a=5")], ["Update Method: app.A.m"]),
    ([("k=2", "k=3")], ["Update Method: app.A.m"]),
    ([("    def m(self, a=1, *, k=2):\n        return a\n\n", "\n    def m(self, a=1, *, k=2):\n        return a\n")],
     ["Update Method: app.A.m"]),                                           # moved down one line
    ([("\n    @deco\n    def d", "    @deco\n    @deco\n    def d")], ["DeepUpdate DecoratedMethod: app.A.d"]),
    ([("    @deco\n    def d", "\n    def d")], ["DeepUpdate DecoratedMethod: app.A.d"]),
    ([("@classmethod\n    def c(cls)", "@staticmethod\n    def c()")], ["DeepUpdate ClassMethod: app.A.c"]),
    ([("return a\n", "return super().hello()\n")], ["DeepUpdate Method: app.A.m"]),  # needs a class cell now
    ([("return 1\n\n    @property", "return 2\n\n    @property")], ["Update DecoratedMethod: app.A.d"]),
    ([("return n\n", "return n + 1\n")], ["Update CachedMethod: app.A.cached"]),
    ([("lambda self: 1", "lambda self: 2")], ["Update LambdaMethod: app.A.l"]),
    ([at_end("A", "    def n(self):\n        return 2\n")], ["Add Method: app.A.n"]),
    ([at_end("A", "    @staticmethod\n    def t():\n        return 2\n")], ["Add StaticMethod: app.A.t"]),
    ([("    def m(self, a=1, *, k=2):\n        return a\n", "")], ["Delete Method: app.A.m"]),
    ([("self.__dict__.get(\"_p\", 1)", "2")], ["Update PropertyGet: app.A.p.fget"]),
    ([(DELETER, SETTER)], ["Add PropertySet: app.A.p.fset", "Delete PropertyDel: app.A.p.fdel"]),
    ([(DELETER, "")], ["Delete PropertyDel: app.A.p.fdel"]),
    ([("    class Inner:\n        x = 1\n", "")], ["Delete Class: app.A.Inner"]),
    ([("        x = 1\n", "        x = 2\n")], ["Update Variable: app.A.Inner.x"]),
    ([at_end("A", "    class Added(Base):\n        pass\n")], ["Add Class: app.A.Added"]),
    ([at_end("module", "class New:\n    pass\n")], ["Add Class: app.New"]),
    ([("    def hello(self):\n        return \"base\"\n", "    pass\n")], ["Delete Method: app.Base.hello"]),
    ([("X = 1\n    Y", "X = 3\n    Y")], ["Update EnumAttr: app.E.X"]),
    ([("X = 1\n    Y", "X = 1.0\n    Y")], []),  # an equal value
    ([at_end("E", "    Z = 3\n")], ["Add EnumAttr: app.E.Z"]),
    ([("    Y = 2\n", "")], ["Delete EnumAttr: app.E.Y"]),
    ([("x: int = 0", "x: int = 5")],
     ["Update Variable: app.D.x", "Update WrapperDescriptor: app.D.__init__", "UpdateAttrs DataClass: app.D"]),
    ([at_end("D fields", "    y: str = 'a'\n")],
     ["Add Variable: app.D.y", "Update WrapperDescriptor: app.D.__init__",
      "Update WrapperDescriptor: app.D.__repr__", "Update WrapperDescriptor: app.D.__eq__",
      "UpdateAttrs DataClass: app.D"]),
    ([("@dataclasses.dataclass\n", "@dataclasses.dataclass(frozen=True)\n")],
     ["Update WrapperDescriptor: app.D.__init__", "Update WrapperDescriptor: app.D.__hash__",
      "Update WrapperDescriptor: app.D.__setattr__",
      "Update WrapperDescriptor: app.D.__delattr__", "UpdateAttrs DataClass: app.D"]),
    ([("@dataclasses.dataclass\n", "@dataclasses.dataclass(repr=False)\n")],
     ["Update WrapperDescriptor: app.D.__repr__", "UpdateAttrs DataClass: app.D"]),
    ([("    def meth(self):\n        return 1", "    def meth(self):\n        return 2")], ["Update Method: app.D.meth"]),
])
def test_compare(live, edits, actions):
    node = live.load(BASE)
    assert described(live.reload(node, edit(BASE, *edits))) == actions


@pytest.mark.parametrize("edits, error", [
    ([("class A(Base):", "class A(Other):")], {"reason": "Changed base class", "class": "app.A"}),
    ([("class A(Base):", "class A(Base, Other):")], {"reason": "Changed base class", "class": "app.A"}),
    ([("class A(Base):", "class A(Other, Base):")], {"reason": "Changed base class", "class": "app.A"}),
    ([("class E(enum.Enum):", "class E(enum.IntEnum):")], {"reason": "Changed base class", "class": "app.E"}),
    ([("class Other:\n    pass\n", "")], {"reason": "Class Deleted", "class": "app.Other"}),
    ([("class I(enum.IntEnum):\n    X = 1", "class I(enum.IntEnum):\n    X = 2")],
     {"reason": "Changed value of data-type enum member", "member": "app.I.X"}),
    ([("class F(enum.Flag):\n    X = 1", "class F(enum.Flag):\n    X = 4")],
     {"reason": "Changed value of flag member", "member": "app.F.X"}),
    ([at_end("F", "    Y = 2\n")], {"reason": "Added flag member", "member": "app.F.Y"}),
])
def test_refused_changes(live, edits, error):
    node = live.load(BASE)
    with pytest.raises(InternalError) as caught:
        live.reload(node, edit(BASE, *edits))
    assert caught.value.data == error and list(caught.value.data)[0] == "reason"


FIELD_TABLE = """
class FieldsMeta(type):
    def __new__(mcls, name, bases, namespace):
        fields = {k: namespace.pop(k) for k in list(namespace.get("__annotations__", {})) if k in namespace}
        cls = super().__new__(mcls, name, bases, namespace)
        cls.__fields__ = fields
        return cls

class Model(metaclass=FieldsMeta):
    age: int = 0
    plain = 1

    def show(self):
        return self.__fields__["age"]
"""


@pytest.mark.parametrize("edit_, result", [
    (("age: int = 0", "age: int = 7"), {"reason": "Changed definition that can't be applied",
                                         "definition": "app.Model.age"}),
    (("plain = 1", "plain = 2"), ["Update Variable: app.Model.plain"]),
    (("return self", "return  self"), ["Update Method: app.Model.show"]),
    (("age: int = 0", "age: int = (0)"), []),  # the same statement
])
def test_a_member_that_the_class_keeps_elsewhere(live, edit_, result):
    # The metaclass takes annotated fields out of the namespace: the tree has no
    # node for them, so a change of one would apply nothing.
    node = live.load(FIELD_TABLE)
    if isinstance(result, dict):
        with pytest.raises(InternalError) as caught:
            live.reload(node, FIELD_TABLE.replace(*edit_))
        assert caught.value.data == result
    else:
        assert described(live.reload(node, FIELD_TABLE.replace(*edit_))) == result


@pytest.mark.parametrize("old, new, value, kinds", [
    ("    @property\n    def p(self):\n        return self.__dict__.get(\"_p\", 1)\n\n" + DELETER,
     "    def p(self):\n        return 1\n", "app.A.p", ("property", "function")),     # a property became a method
    ("@dataclasses.dataclass\nclass D:", "\nclass D:", "app.D", ("DataClass", "Class")),  # no longer a dataclass
    ("    class Inner:\n        x = 1\n", "    Inner = 3\n", "app.A.Inner", ("type", "int")),  # a class became a value
])
def test_a_member_that_changes_kind_is_refused_by_name(live, old, new, value, kinds):
    node = live.load(BASE)
    with pytest.raises(InternalError) as caught:
        live.reload(node, edit(BASE, (old, new)))
    assert caught.value.data == {"reason": "Changed kind of value", "value": value,
                                 "old_kind": kinds[0], "new_kind": kinds[1]}


def test_bases_compare_by_name(live):
    node = live.load(BASE)
    renamed = ("class Base:\n    def hello(self):", "class Base(dict):\n    def hello(self):")
    with pytest.raises(InternalError):  # Base itself changed its bases, and so did A
        live.reload(node, edit(BASE, renamed))
    # Another class under the same name: only the method that differs is updated.
    other = ("class Base:\n    def hello(self):\n        return \"base\"\n",
             "class Base:\n    def hello(self):\n        return \"other\"\n")
    assert described(live.reload(node, edit(BASE, other))) == ["Update Method: app.Base.hello"]


# ---------------------------------------------------------------------------
# Executing and reverting on the running classes


def functions_of(value):
    """The functions a class attribute holds, with their patched attributes."""
    if isinstance(value, (classmethod, staticmethod)):
        value = value.__func__
    if isinstance(value, property):
        return [state for f in (value.fget, value.fset, value.fdel) for state in functions_of(f)]
    found = []
    while value is not None and not isinstance(value, type):
        if isinstance(value, types.FunctionType):
            found.append((value, value.__code__, value.__closure__, value.__defaults__, value.__kwdefaults__,
                          value.__qualname__))
        value = getattr(value, "__wrapped__", None)
    return found


def snapshot(module):
    """What a reload may change in the module's classes, by identity: every own
    attribute of every class (nested ones included) and the functions they
    hold, and each enumeration's tables and member values."""
    seen = {}

    def walk(prefix, cls):
        for name, value in vars(cls).items():
            seen[prefix + name] = value
            seen[prefix + name + "()"] = functions_of(value)
            if isinstance(value, type) and value.__qualname__ == f"{cls.__qualname__}.{name}":
                walk(prefix + name + ".", value)
        if isinstance(cls, enum.EnumMeta):
            seen[prefix + "(tables)"] = (list(cls._member_names_), dict(cls._member_map_),
                                         dict(cls._value2member_map_), [m._value_ for m in cls._member_map_.values()])

    for name, value in vars(module).items():
        seen[name] = value
        if isinstance(value, type) and value.__module__ == module.__name__:
            walk(name + ".", value)
    return seen


def same(a, b):
    """Equal by identity, through tuples, lists and dictionaries."""
    if isinstance(a, (tuple, list)) and type(a) is type(b):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and type(b) is dict:
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a is b


def assert_same(before, after):
    differing = sorted(k for k in before.keys() | after.keys() if k not in before or k not in after
                       or not same(before[k], after[k]))
    assert not differing


ROUND_TRIPS = [
    # edits, check run on the live module after the actions ran
    ([("return a\n", "return a * 10\n")], "A().m(2) == 20 and A.__dict__['m'] is held['A.m']"),
    ([("a=1", "a=5")], "A().m() == 5"),
    ([("k=2):\n        return a", "k=3):\n        return k")], "A().m(0) == 3"),
    ([("return a\n", "return super().hello()\n")], "A().m() == 'base' and bound_m() == 1"),  # replaced
    ([("\n    @deco\n    def d", "    @deco\n    @deco\n    def d")], "A().d() == ('decorated', ('decorated', 1))"),
    ([("\n    def m(", "    @deco\n    def m(")], "A().m() == ('decorated', 1) and A.m.__globals__ is module"),
    ([("@classmethod\n    def c(cls)", "@staticmethod\n    def c()")], "type(A.__dict__['c']) is staticmethod"),
    ([("return 1\n\n    @staticmethod", "return 2\n\n    @staticmethod")], "A.c() == 2"),
    ([("return 1\n\n    @functools", "return 3\n\n    @functools")], "A.s() == 3"),
    ([("return n\n", "return n * 10\n")], "A().cached(2) == 20"),
    ([("lambda self: 1", "lambda self: 2")], "A().l() == 2"),
    ([at_end("A", "    def n(self):\n        return super().hello() + str(VALUE)\n")],
     "A().n() == 'base1' and A.n.__globals__ is module and A.n.__qualname__ == 'A.n'"),
    ([("    def m(self, a=1, *, k=2):\n        return a\n", "")], "not hasattr(A, 'm')"),
    ([("self.__dict__.get(\"_p\", 1)", "2")], "A().p == 2"),
    ([(DELETER, SETTER)],  # a setter added and the deleter removed, in one reload
     "A.p.fset is not None and A.p.fdel is None and A.p.fget is held['A.p'].fget"),
    ([(DELETER, "")], "A.p.fdel is None and A.p.fget is held['A.p'].fget"),
    ([("    class Inner:\n        x = 1\n", "")], "not hasattr(A, 'Inner')"),
    ([("        x = 1\n", "        x = 2\n")], "A.Inner.x == 2"),
    ([at_end("A", "    class Added(Base):\n        y = VALUE\n")],
     "A.Added().hello() == 'base' and A.Added.y == 1 and A.Added.__qualname__ == 'A.Added'"),
    ([at_end("A", "    class Added(Inner):\n        pass\n")], "A.Added.x == 1"),  # the enclosing class's names
    ([at_end("module", "class New(Base):\n    def n(self):\n        return super().hello()\n")],
     "New().n() == 'base' and New.n.__code__.co_firstlineno == NEW_LINE"),
    ([("X = 1\n    Y", "X = 3\n    Y")], "E.X is held['E.X'] and E.X.value == 3 and E(3) is E.X and raises(E, 1)"),
    ([at_end("E", "    Z = 3\n")], "list(E) == [E.X, E.Y, E.Z] and E(3) is E.Z and E['Z'] is E.Z"),
    ([("    Y = 2\n", "")], "list(E) == [E.X] and raises(E, 2) and not hasattr(E, 'Y')"),
    ([("x: int = 0", "x: int = 5")], "D().x == 5 and D() == D(5)"),
    ([at_end("D fields", "    y: str = 'a'\n")], "repr(D(1)) == \"D(x=1, y='a')\" and D(1, 'a') != D(1, 'b')"),
    ([("@dataclasses.dataclass\n", "@dataclasses.dataclass(repr=False)\n")], "repr(D()).startswith('<')"),
    ([("@dataclasses.dataclass\n", "@dataclasses.dataclass(frozen=True)\n")], "raises(setattr, D(), 'x', 1)"),
]


@pytest.mark.parametrize("edits, check", ROUND_TRIPS)
def test_execute_then_revert_restores_every_class(live, edits, check):
    text = BASE.replace("import functools\n", "import functools\nVALUE = 1\n", 1)[:-len(RESERVE)] + "\n" * 7
    node = live.load(text)
    app = node.py_obj
    held = {"A.m": app.A.__dict__["m"], "A.p": app.A.p, "E.X": app.E.X}
    bound = app.A().m
    instance = app.A()
    before = snapshot(app)
    actions = live.reload(node, edit(text, *edits))
    done = execute(actions)

    def raises(f, *args):
        try:
            f(*args)
        except Exception:
            return True
        return False

    new_line = text[:text.index("# module ends")].count("\n") + 2  # the line of `def n` in the new class
    scope = dict(vars(app), held=held, bound_m=bound, raises=raises, module=vars(app), NEW_LINE=new_line)
    assert eval(check, scope), described(done)
    assert isinstance(instance, app.A)
    revert(done)
    assert_same(before, snapshot(app))
    assert bound() == 1 and app.A().m() == 1


# In a guarded module a method closes over its class only while its text uses
# it: a save that starts or stops using `super()` or `__class__` patches the
# running function, closure included.
CLASS_USES = [
    # (text, the text it becomes, the action, what the running class answers then)
    (("return a\n", "return a\n"), ("return a\n", "return super().hello()\n"), "Update Method: app.A.m",
     "A().m() == 'base' and bound_m() == 'base'"),
    (("return a\n", "return a\n"), ("return a\n", "return __class__.__name__\n"), "Update Method: app.A.m",
     "A().m() == 'A'"),
    (("return a\n", "return super().hello()\n"), ("return a\n", "return a\n"), "Update Method: app.A.m",
     "A().m() == 1 and A.m.__closure__ is None"),
    (("return 1\n\n    @property", "return 1\n\n    @property"),
     ("return 1\n\n    @property", "return super().hello()\n\n    @property"), "Update DecoratedMethod: app.A.d",
     "A().d() == ('decorated', 'base')"),
    (("lambda self: 1", "lambda self: 1"), ("lambda self: 1", "lambda self: super().hello()"),
     "Update LambdaMethod: app.A.l", "A().l() == 'base'"),
]


@pytest.mark.parametrize("before, after, action, check", CLASS_USES)
def test_a_guarded_method_that_starts_or_stops_using_its_class_is_patched(live, before, after, action, check):
    live.core.guard_injector = types.SimpleNamespace()  # the process guards its modules
    node = live.load(edit(BASE, before))
    app = node.py_obj
    held = dict(vars(app.A))
    bound = app.A().m
    state = snapshot(app)
    actions = live.reload(node, edit(BASE, after))
    assert described(actions) == [action]
    done = execute(actions)
    assert eval(check, dict(vars(app), bound_m=bound)) and dict(vars(app.A)) == held
    revert(done)
    assert_same(state, snapshot(app))
    assert app.A().m() == bound()


def test_an_unguarded_method_that_starts_using_its_class_is_replaced(live):
    assert described(live.reload(live.load(BASE), edit(BASE, ("return a\n", "return super().hello()\n")))) == [
        "DeepUpdate Method: app.A.m"]


@pytest.mark.parametrize("member, kind", [
    ("    def q(self):\n        return 'new'\n", "Method"),
    ("    @classmethod\n    def q(cls):\n        return 'new'\n", "ClassMethod"),
    ("    @property\n    def q(self):\n        return 'new'\n", "Property"),
    ("    class q:\n        pass\n", "Class"),
])
def test_an_added_member_replaces_a_runtime_attribute_until_reverted(live, member, kind):
    node = live.load(BASE)
    app = node.py_obj
    app.A.q = runtime = object()  # set by the program, unknown to the file
    actions = live.reload(node, edit(BASE, at_end("A", member)))
    assert described(actions) == [f"Add {kind}: app.A.q"]
    done = execute(actions)
    assert app.A.__dict__["q"] is not runtime
    revert(done)
    assert app.A.__dict__["q"] is runtime


@pytest.mark.parametrize("edits", [
    [("    l = lambda self: 1\n", "    l = lambda self: 1\n    assert not FAIL\n"),
     at_end("A", "    def n(self):\n        return 2\n")],              # the whole class runs again
    [at_end("A", "    class Added:\n        assert not FAIL\n")],      # only the new class runs
    [at_end("module", "class New:\n    assert not FAIL\n")],
])
def test_a_member_whose_build_fails_is_reverted_without_error(live, edits):
    text = BASE.replace("import functools\n", "import functools\nFAIL = False\n", 1)[:-len(RESERVE)] + "\n" * 7
    node = live.load(text)
    app = node.py_obj
    app.FAIL = True  # the running program's value: the class body fails where it runs again
    before = snapshot(app)
    actions = live.reload(node, edit(text, *edits))
    done = []
    with pytest.raises(UserCodeError) as failed:  # the user's code failed, not the tool
        for action in actions:
            action.execute(done)
    assert isinstance(failed.value.exception, AssertionError)
    revert(done)
    assert_same(before, snapshot(app))


def test_a_nested_class_added_is_the_new_class_even_when_the_module_has_one_of_its_name(live):
    node = live.load(BASE)
    app = node.py_obj
    done = execute(live.reload(node, edit(BASE, at_end("A", "    class Other(Base):\n        pass\n"))))
    assert app.A.Other is not app.Other and app.A.Other.__qualname__ == "A.Other"
    assert issubclass(app.A.Other, app.Base)
    revert(done)
    assert "Other" not in vars(app.A)


class Injector:
    def __init__(self):
        self.trees = []

    def rewrite_source(self, tree):
        self.trees.append(tree)
        return tree


class Stamper:
    stamped = []

    def __init__(self, py_obj):
        self.py_obj = py_obj

    def stamp_code(self, symbol):
        Stamper.stamped.append(symbol.fullname)
        self.py_obj = self.py_obj.replace(co_consts=self.py_obj.co_consts + (b"stamp",))


def test_a_new_method_gets_guards_and_a_stamp_when_the_core_injects_them(live, monkeypatch):
    from kavesto.trellic.frames import frame_reload_manager
    monkeypatch.setattr(frame_reload_manager, "CodeStamper", Stamper, raising=False)
    monkeypatch.setattr(live.core, "guard_injector", Injector(), raising=False)
    Stamper.stamped = []
    node = live.load(BASE)
    app = node.py_obj
    line = BASE[:BASE.index("    # A ends")].count("\n") + 2
    done = execute(live.reload(node, edit(BASE, at_end("A", "    def n(self):\n        raise LookupError\n"))))
    assert Stamper.stamped == ["app.A.n"] and app.A.n.__code__.co_consts[-1] == b"stamp"
    assert [type(t).__name__ for t in live.core.guard_injector.trees] == ["Module"]
    with pytest.raises(LookupError) as caught:
        app.A().n()
    assert caught.traceback[-1].lineno + 1 == line  # the file's own line
    revert(done)


def test_a_dataclass_without_annotations_gets_an_empty_mapping(live):
    node = live.load("import dataclasses\n\n@dataclasses.dataclass\nclass Empty:\n    pass\n")
    assert type(node["Empty"]).__name__ == "DataClass" and vars(node.py_obj.Empty)["__annotations__"] == {}


def test_update_attrs_copies_the_new_class_records(live):
    node = live.load(BASE)
    app = node.py_obj
    old = {name: vars(app.D)[name] for name in cm.DataClass.dataclass_attrs}
    (*_, update) = live.reload(node, edit(BASE, at_end("D fields", "    y: int = 1\n")))
    assert type(update) is cm.DataClass.UpdateAttrs and update.old_values == old
    fresh = update.new.py_obj
    done = execute([update])
    assert all(vars(app.D)[name] is vars(fresh)[name] for name in cm.DataClass.dataclass_attrs)
    assert app.D.__match_args__ == ("x", "y")
    revert(done)
    assert all(vars(app.D)[name] is value for name, value in old.items())


NESTED = '''
class Outer:
    class Helper:
        def hello(self):
            return "helper"

    class Inner(Helper):
        def m(self):
            return 1
'''


def test_a_method_added_to_a_nested_class(live):
    node = live.load(NESTED)
    app = node.py_obj
    inner = app.Outer.Inner
    text = NESTED.replace("            return 1\n", "            return 1\n\n        def n(self):\n"
                                                     "            return super().hello() + '!'\n")
    actions = live.reload(node, text)
    assert described(actions) == ["Add Method: app.Outer.Inner.n"]
    done = execute(actions)
    assert app.Outer.Inner is inner and inner().n() == "helper!"  # the enclosing class's Helper, the live class
    assert inner.n.__qualname__ == "Outer.Inner.n" and inner.n.__globals__ is vars(app)
    revert(done)
    assert not hasattr(inner, "n")


def test_base_accessor_actions_build_no_property():
    parent = types.SimpleNamespace(py_obj=property(lambda self: 0))
    for kind in (cm.PropertyGet, cm.PropertyMethod):
        add, delete = kind.Add(obj=None, parent=parent), kind.Delete(obj=None, parent=parent)
        assert add.old_property is delete.old_property is parent.py_obj
        with pytest.raises(NotImplementedError):
            add.make_property(lambda self: 1)
        with pytest.raises(NotImplementedError):
            delete.make_property()
    made = cm.PropertySet.Add(obj=None, parent=parent).make_property(setter := (lambda self, v: None))
    assert type(made) is property and (made.fget, made.fset, made.fdel) == (parent.py_obj.fget, setter, None)


def test_generated_methods_taken_from_the_new_version_serve_the_live_class(live):
    text = "import dataclasses\n\n@dataclasses.dataclass(frozen=True)\nclass P:\n    x: int = 0\n"
    node = live.load(text)
    app = node.py_obj
    live_class, kept = app.P, app.P(1)
    done = execute(live.reload(node, text + "    y: int = 2\n"))
    import dataclasses
    for name in ("x", "other"):  # the frozen check names the live class
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(app.P(), name, 3)
    assert app.P is live_class and app.P(1) == app.P(1, 2) and repr(app.P()) == "P(x=0, y=2)"
    assert dataclasses.fields(app.P)[1].name == "y" and kept.x == 1
    revert(done)
    assert repr(app.P()) == "P(x=0)" and [f.name for f in dataclasses.fields(app.P)] == ["x"]


def test_classes_under_a_block_of_the_module(live):
    text = "import os\n\nif os.sep:\n    class K:\n        def m(self):\n            return 1\n"
    node = live.load(text)
    app = node.py_obj
    new = text + "\n        def n(self):\n            raise LookupError\n\n    class L(K):\n        pass\n"
    actions = live.reload(node, new)
    assert described(actions) == ["Add Class: app.L", "Add Method: app.K.n"]
    done = execute(actions)
    assert issubclass(app.L, app.K) and app.L.__qualname__ == "L"
    with pytest.raises(LookupError) as caught:
        app.K().n()
    assert caught.traceback[-1].lineno + 1 == 9
    revert(done)
    assert not hasattr(app, "L") and not hasattr(app.K, "n")


def test_new_members_keep_the_module_future_imports(live):
    text = ("from __future__ import annotations\nimport typing\nif typing.TYPE_CHECKING:\n"
            "    from nowhere import Missing\n\n\nclass K:\n    def m(self) -> Missing:\n        return 1\n")
    node = live.load(text)
    app = node.py_obj
    new = text + "\n    def n(self) -> Missing:\n        return 2\n\n    class Inner:\n        x: Missing\n"
    done = execute(live.reload(node, new))
    assert app.K().n() == 2 and app.K.n.__annotations__ == {"return": "Missing"}
    assert app.K.Inner.__annotations__ == {"x": "Missing"}
    revert(done)
