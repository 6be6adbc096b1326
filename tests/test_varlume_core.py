"""The settings library's errors, leaves and groups."""
import _thread
import copy
import stat
import sys
import textwrap
import types
import typing
from typing import List, Optional, Union

import pytest

import kavesto.trellic.libs.varlume as varlume
from kavesto.trellic.libs.varlume import exceptions as ex
from kavesto.trellic.libs.varlume import vars as vv
from kavesto.trellic.libs.varlume.environ import EnvVar


def processed(cls, name="app"):
    """A group made a root by hand, as the root classes do."""
    group = cls(name)
    group._root = group
    group._process()
    return group


def leaf(type_=int, optional=False, value=None, cls=vv.Var, **kwargs):
    """A processed-looking leaf without a group."""
    var = cls(**kwargs)
    var._name, var._type_, var._optional, var._value = "x", type_, optional, value
    return var


NO_NAME = types.SimpleNamespace()  # a "type" without __name__


# --- errors -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "cls, kwargs, message, kept, not_kept",
    [
        (ex.RedefinedVarError, dict(var_name="DM_X"), 'Variable "DM_X" is redefined', ["var_name"], []),
        (ex.WrongTypeError, dict(var_name="a.b", type_=float, got_type=int),
         'Expected type "float" for var "a.b" got "int"', ["var_name", "type_", "got_type"], []),
        (ex.NoTypeError, dict(var_name="a.b"), 'Type annotation for var "a.b" is missing', ["var_name"], []),
        (ex.NoValueError, dict(var_name="a.b", type_=int), 'Expected value of type "int" for var "a.b" not None',
         ["var_name", "type_"], []),
        (ex.ComputedVarError, dict(var_name="a.c", exception=ValueError("bad")),
         "During computing \"a.c\" following error occured: \nValueError('bad')", ["var_name"], ["exception"]),
        (ex.UndefinedVarError, dict(parent_fullname="root.db", var_name="port"),
         'Var grup "root.db" does not have var "port"', ["var_name"], ["parent_fullname"]),
    ],
)
def test_error_messages_and_attributes(cls, kwargs, message, kept, not_kept):
    error = cls(**kwargs)
    assert str(error) == message and error.args == (message,)
    assert repr(error) == f"{cls.__name__}({message!r})"
    for name in kept:
        assert getattr(error, name) is kwargs[name]
    for name in not_kept:
        assert not hasattr(error, name)
    assert cls.__bases__ == (ex.VarlumeError,) and isinstance(error, Exception)
    with pytest.raises(ex.VarlumeError):
        raise error
    # Positional arguments name the same parameters.
    assert str(cls(*kwargs.values())) == message


def test_validation_errors_join_one_line_per_error():
    empty = ex.ValidationErrors(errors=[])
    assert str(empty) == "" and empty.errors == []
    one = ex.NoTypeError(var_name="a.b")
    assert str(ex.ValidationErrors([one])) == repr(one)
    computed = ex.ComputedVarError(var_name="a.c", exception=KeyError("k"))
    joined = ex.ValidationErrors(errors=[one, computed])
    assert str(joined).split("\n") == [repr(one), repr(computed)]
    assert "\\n" in str(joined).split("\n")[1]
    assert joined.errors[1] is computed and ex.ValidationErrors.__annotations__["errors"] == List[ex.VarlumeError]


def test_error_with_type_lacking_a_name_fails_to_build():
    with pytest.raises(AttributeError):
        ex.NoValueError(var_name="a", type_=NO_NAME)


def test_exceptions_module_exports_typing_names_through_the_package():
    assert varlume.List is typing.List and varlume.Type is typing.Type
    for name in ["ctx_var", "Ctx", "computed_ctx_var", "CtxGroup", "env_var", "Environ", "computed_env_var",
                 "EnvGroup", "secret", "Secrets", "computed_secret", "SecretsGroup", "VarlumeError",
                 "ValidationErrors", "UndefinedVarError"]:
        assert hasattr(varlume, name), name
    # The families the package binds at first read give their modules' own objects.
    assert varlume.Ctx is varlume.ctx.Ctx and varlume.secret is varlume.secrets.secret
    assert varlume.ctx.__all__ == ["ctx_var", "Ctx", "computed_ctx_var", "CtxGroup"]
    with pytest.raises(AttributeError, match="has no attribute 'Missing'"):
        varlume.Missing
    assert not hasattr(varlume, "EnvVar") and not hasattr(varlume, "VarGroup")
    assert varlume.environ.Group is vv.VarGroup and "Group" not in varlume.environ.__all__
    assert vv.__all__ == ["VarGroup"]


# --- leaves ---------------------------------------------------------------------------

def test_class_tree():
    assert vv.FinalVar.__abstractmethods__ == {"_init_value", "_get_errors", "_get_value", "_set_value"}
    with pytest.raises(TypeError):
        vv.FinalVar()
    node = vv.BaseVar()
    assert (node._root, node._parent, node._name, node._ready) == (None, None, "", False)
    # The forward references are those `typing` makes from the strings.
    bound = vv.VarType.__bound__
    assert type(bound) is typing.ForwardRef and bound == typing.ForwardRef("FinalVar")
    for name in bound.__slots__:
        made = getattr(typing.ForwardRef("FinalVar"), name)
        assert getattr(bound, name) == made, name
    assert vv.BaseVar.__annotations__["_root"] == typing.Optional[typing.ForwardRef("VarGroup")]
    assert typing.get_type_hints(vv.BaseVar, vars(vv))["_parent"] == typing.Optional[vv.BaseVar]
    assert vv.VarGroup[EnvVar].__origin__ is vv.VarGroup
    assert [c.__name__ for c in varlume.environ.ComputedEnvVar.__mro__[:6]] == [
        "ComputedEnvVar", "ComputedMixin", "EnvVar", "Var", "FinalVar", "BaseVar"]


def test_full_names_and_text_form():
    class Ui(vv.VarGroup):
        width: int = vv.Var(1)

    class App(vv.VarGroup):
        debug: bool = vv.Var(True)
        ui = Ui()

    app = processed(App)
    assert app._fullname == "app"
    assert [repr(v) for v in app._flat] == ["app.debug", "app.ui.width"]
    assert repr(processed(App, name="")._flat[0]) == ".debug"


def test_default_factory_runs_once_at_construction():
    calls = []

    def factory():
        calls.append(1)
        return []

    var = vv.Var(5, factory)
    assert var._default == [] and calls == [1]
    var._init_value()
    assert var._value == [] and calls == [1]
    assert vv.Var(default=5, default_factory=list)._default == []


@pytest.mark.parametrize("value, expected", [(None, 3), (0, 3), (False, 3), ("", 3), (7, 7), ("x", "x")])
def test_init_value_fills_empty_values_with_default(value, expected):
    var = leaf(value=value, default=3)
    var._init_value()
    assert var._value == expected


@pytest.mark.parametrize(
    "type_, text, expected",
    [
        (bool, "True", True), (bool, "true", False), (bool, "TRUE", False), (bool, " True", False),
        (bool, "1", False), (bool, "yes", False), (bool, "False", False), (bool, "0", False),
        (int, "12", 12), (float, "0.7", 0.7), (float, "1e-3", 0.001), (str, "none", "none"),
        (int, "abc", ValueError), (List[str], "a", TypeError), (None, "a", TypeError),
    ],
)
def test_from_str(type_, text, expected):
    var = leaf(type_=type_)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            var._from_str(text)
    else:
        result = var._from_str(text)
        assert result == expected and type(result) is type(expected)


def test_from_str_bool_is_identity_test():
    class Flag(int):
        pass
    assert leaf(type_=Flag)._from_str("3") == 3


@pytest.mark.parametrize(
    "type_, optional, value, expected",
    [
        (None, False, 5, [ex.NoTypeError]),
        (None, True, None, [ex.NoTypeError]),
        (int, False, None, [ex.NoValueError]),
        (int, True, None, []),
        (float, False, 1, [ex.WrongTypeError]),
        (int, False, True, []),
        (List[str], False, "x", []),
        (str, False, "x", []),
    ],
)
def test_get_errors(type_, optional, value, expected):
    errors = leaf(type_=type_, optional=optional, value=value)._get_errors()
    assert [type(e) for e in errors] == expected
    for error in errors:
        assert error.var_name == "x"
    if expected == [ex.WrongTypeError]:
        assert errors[0].got_type is int and errors[0].type_ is float


def test_computed_leaf_errors():
    def failing(root):
        raise ValueError("no luck")

    var = leaf(cls=vv.ComputedMixin, type_=int, fget=failing)
    errors = var._get_errors()
    assert [type(e) for e in errors] == [ex.ComputedVarError] and "ValueError('no luck')" in str(errors[0])
    assert var._ready is False

    def interrupted(root):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        leaf(cls=vv.ComputedMixin, type_=int, fget=interrupted)._get_errors()
    # A working getter goes on to the typed checks.
    assert [type(e) for e in leaf(cls=vv.ComputedMixin, type_=str, fget=lambda r: 1)._get_errors()] == [
        ex.WrongTypeError]


def test_computed_leaf_get_and_set():
    bare = vv.ComputedMixin()
    assert (bare._default, bare._default_factory) == (None, None)
    bare._set_value(4)
    assert bare._get_value() == 4 and bare._ready is True
    getter_only = vv.ComputedMixin(fget=lambda root: "computed")
    getter_only._set_value(4)
    assert getter_only._value == 4 and getter_only._get_value() == "computed"
    seen = []
    both = vv.ComputedMixin(lambda root: root, lambda root, value: seen.append((root, value)))
    both._root = "ROOT"
    both._set_value(9)
    assert seen == [("ROOT", 9)] and both._get_value() == "ROOT"


def test_computed_getter_reading_itself_gets_the_setting_object():
    class App(vv.VarGroup):
        me: object = vv.ComputedMixin(fget=lambda root: root.me)

    app = processed(App)
    setting = app._children[0]
    assert app.me is setting


def test_typing_fallbacks_on_a_standin_module():
    standin = types.ModuleType("typing_standin")
    vv._install_typing_fallbacks(standin)
    assert standin.get_origin(Optional[int]) is Union and standin.get_args(Optional[int]) == (int, type(None))
    assert standin.get_args(int) == () and standin.get_origin(int) is None
    assert standin.get_args(typing.Generic) is typing.Generic

    complete = types.ModuleType("typing_complete")
    complete.get_args, complete.get_origin = len, abs
    vv._install_typing_fallbacks(complete)
    assert (complete.get_args, complete.get_origin) == (len, abs)

    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError(name)

    with pytest.raises(RuntimeError):
        vv._install_typing_fallbacks(Broken("typing_broken"))
    assert typing.get_args is not standin.get_args  # the real module keeps its own


# --- groups ----------------------------------------------------------------------------

class Inner(vv.VarGroup):
    b: int = vv.Var(1)


class Outer(vv.VarGroup):
    z: int = vv.Var(2)
    a = Inner()


def test_children_in_code_point_order_and_only_settings():
    class G(vv.VarGroup):
        b: int = vv.Var(1)
        a: int = vv.Var(1)
        C: int = vv.Var(1)
        plain = 5

        def method(self):
            return 1

        @property
        def prop(self):
            return 1

        class Nested:
            pass

    g = processed(G)
    assert [c._name for c in g._children] == ["C", "a", "b"]
    assert g.plain == 5 and g.method() == 1 and g.prop == 1
    assert all(c._ready and c._parent is g and c._root is g for c in g._children) and g._ready


def test_instances_own_deep_copies_of_declarations():
    first, second = processed(Outer), processed(Outer)
    first.z, first.a.b = 20, 10
    assert (second.z, second.a.b) == (2, 1)
    assert first.a is not second.a and first.a is not Outer.a
    assert Outer.__dict__["z"]._value is None and Outer.__dict__["z"]._ready is False
    assert Outer.a.__dict__["b"]._ready is False


def test_base_annotation_wins_over_derived():
    class Base(vv.VarGroup):
        x: int

    class Derived(Base):
        x: str = vv.Var()

    assert processed(Derived)._children[0]._type_ is int


@pytest.mark.parametrize(
    "annotation, type_, optional",
    [
        (Optional[int], int, True),
        (int | None, int, True),
        (Union[int, str, None], int, True),
        (Union[int, str], Union[int, str], False),
        (int | str, int | str, False),
        (None, None, False),
    ],
)
def test_optional_annotations(annotation, type_, optional):
    ns = {"x": vv.Var()}
    if annotation is not None:
        ns["__annotations__"] = {"x": annotation}
    g = processed(type("G", (vv.VarGroup,), ns))
    assert (g._children[0]._type_, g._children[0]._optional) == (type_, optional)


def test_read_and_write_rules_before_and_after_processing():
    g = Outer("app")
    raw = g.z
    assert isinstance(raw, vv.Var)          # not ready: the setting object
    g.extra = 1                             # new names are accepted before processing
    g._root = g
    g._process()
    assert g.z == 2 and g.extra == 1 and isinstance(g.a, Inner) and g._children == g.__dict__["_children"]
    with pytest.raises(ex.UndefinedVarError) as info:
        g.missing = 1
    assert str(info.value) == 'Var grup "app" does not have var "missing"' and "missing" not in vars(g)
    with pytest.raises(AttributeError):
        g.missing
    g.z = 30
    assert g.z == 30 and g.__dict__["z"] is raw and raw._value == 30
    g.a = "replaced"
    assert g.a == "replaced"


def test_write_to_computed_leaf_with_failing_getter_fails_with_its_error():
    def getter(root):
        raise LookupError("down")

    class G(vv.VarGroup):
        c: int = vv.ComputedMixin()

    g = processed(G)
    g.__dict__["c"]._fget = getter
    with pytest.raises(LookupError):
        g.c = 1


def test_flat_errors_and_validate():
    class Inner2(vv.VarGroup):
        b: int = vv.Var()

    class App(vv.VarGroup):
        z: int = vv.Var()
        a = Inner2()
        ok: int = vv.Var(1)

    app = processed(App)
    assert [repr(v) for v in app._flat] == ["app.a.b", "app.ok", "app.z"]
    assert [e.var_name for e in app._errors] == ["app.a.b", "app.z"]
    with pytest.raises(ex.ValidationErrors) as info:
        app._validate()
    assert str(info.value).count("\n") == 1 and info.value.errors[0].var_name == "app.a.b"
    app.z, app.a.b = 1, 2
    assert app._validate() is None


def test_copy_from_copies_raw_values_recursively_and_stops_at_shorter_list():
    left, right = processed(Outer), processed(Outer)
    right.z, right.a.b = "not an int", 5
    left.copy_from(right)
    assert (left.z, left.a.b) == ("not an int", 5)

    class Short(vv.VarGroup):
        a = Inner()

    short = processed(Short)
    short.a.b = 9
    left.copy_from(short)        # pairs a with a only
    assert (left.a.b, left.z) == (9, "not an int")


def test_root_or_parent_held_under_another_name_is_not_a_member():
    g = Outer("app")
    g._root = g
    g.alias = g
    g.a.back = g
    g._process()
    assert [c._name for c in g._children] == ["a", "z"]
    assert [c._name for c in g.a._children] == ["b"]


def test_processing_again_rebuilds():
    g = processed(Outer)
    g.z = 0
    children = g._children
    g._process()
    assert g._children is children and len(children) == 2 and g.z == 2  # falsy value takes the default again


class Hooked(vv.Var):
    def __deepcopy__(self, memo):
        twin = vv.Var.__new__(Hooked)
        twin.__dict__.update(self.__dict__, mark="hooked")
        return twin


class Reduced(vv.Var):
    def __reduce_ex__(self, protocol):
        return (Reduced, (), {**self.__dict__, "mark": "reduced"})


class Stated(vv.Var):
    def __getstate__(self):
        return {**self.__dict__, "mark": "stated"}


class Slotted(vv.Var):
    __slots__ = ("mark",)


class Tabled(vv.Var):
    pass


def slotted():
    var = Slotted(1)
    var.mark = "slotted"
    return var


def own_hook():
    var = vv.Var(1)
    var.__deepcopy__ = lambda memo: types.SimpleNamespace(mark="own hook")
    return var


# A group instance holds copies of its class's members, each as `copy.deepcopy`
# makes it: the copy protocol's hooks of the member's class, of the member itself
# and of the copy tables are honoured, and a default value is copied too.
@pytest.mark.parametrize("make, mark", [
    (lambda: vv.Var(1), None),
    (lambda: vv.Var([1, [2]]), None),
    (lambda: Hooked(1), "hooked"),
    (lambda: Reduced(1), "reduced"),
    (lambda: Stated(1), "stated"),
    (slotted, "slotted"),
    (lambda: Tabled(1), "tabled"),
    (own_hook, "own hook"),
])
def test_group_members_are_copied_as_deepcopy_copies_them(monkeypatch, make, mark):
    import copyreg
    monkeypatch.setitem(copyreg.dispatch_table, Tabled, lambda v: (Tabled, (), {**v.__dict__, "mark": "tabled"}))
    member = make()

    class G(vv.VarGroup):
        x: int = member

    twin = object.__getattribute__(G("app"), "x")
    assert twin is not member and getattr(twin, "mark", None) == mark
    if mark is None:  # a new object of the class, its attributes equal, in order, and unshared
        assert type(twin) is type(member) and list(vars(twin).items()) == list(vars(member).items())
        assert isinstance(member._default, int) or twin._default is not member._default


class Listed(vv.Var, list):
    pass


class Dicted(vv.Var, dict):
    pass


class Locked(vv.Var, _thread.RLock):
    pass


# A member whose class keeps state in a built-in base beside its attributes:
# its copy holds that state as `copy.deepcopy` copies it (the inner list
# unshared), and a member that deepcopy cannot copy fails as it fails.
@pytest.mark.parametrize("make, fill, inner", [
    (Listed, lambda var: var.extend([1, [2]]), lambda var: var[1]),
    (Dicted, lambda var: var.update(k=[3]), lambda var: var["k"]),
    (Locked, None, None),
])
def test_group_members_with_state_in_a_builtin_base(make, fill, inner):
    member = make(1)
    if fill:
        fill(member)

    class G(vv.VarGroup):
        x: int = member

    if not fill:
        with pytest.raises(TypeError, match="cannot pickle"):
            copy.deepcopy(member)
        with pytest.raises(TypeError, match="cannot pickle"):
            G("app")
        return
    twin = object.__getattribute__(G("app"), "x")
    assert type(twin) is make and twin == member == copy.deepcopy(member) and vars(twin) == vars(member)
    assert inner(twin) == inner(member) and inner(twin) is not inner(member)


def test_group_deepcopy_and_getattr_static_see_plain_objects():
    g = processed(Outer)
    twin = copy.deepcopy(g)
    assert twin.z == 2 and twin._children[0] is not g._children[0]
    import inspect
    assert isinstance(inspect.getattr_static(g, "z"), vv.Var)


def test_user_group_module_with_string_annotations(tmp_path, monkeypatch):
    (tmp_path / "user_settings.py").write_text(textwrap.dedent("""
        from __future__ import annotations
        from typing import Optional, TYPE_CHECKING
        from kavesto.trellic.libs.varlume import Ctx, ctx_var
        if TYPE_CHECKING:
            from nowhere import Missing

        class Settings(Ctx):
            port: int | None = ctx_var()
            host: Optional[str] = ctx_var(default="localhost")
            ratio: float = ctx_var(default=0.5)
            odd: Missing = ctx_var()
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    module = __import__("user_settings")
    s = module.Settings()
    by_name = {c._name: c for c in s._children}
    assert (by_name["port"]._type_, by_name["port"]._optional) == (int, True)
    assert (by_name["host"]._type_, by_name["host"]._optional) == (str, True)
    assert by_name["ratio"]._type_ is float
    assert by_name["odd"]._type_ == "Missing"          # unresolvable: the text stays
    assert s.port is None and s.host == "localhost"
    sys.modules.pop("user_settings")


# --- dump ---------------------------------------------------------------------------------

def test_dump_writes_quoted_lines_in_a_private_file(tmp_path):
    class Env(varlume.Environ):
        plain: str = varlume.env_var(default="a b 'c'")
        tricky: str = varlume.env_var(default='x"$(echo ran)`echo ran`\\\nEVIL=1')
        on: bool = varlume.env_var(default=True)

    path = tmp_path / "missing" / "deeper" / "vars.env"
    Env("app").dump(path)
    text = path.read_text(encoding="utf-8")
    assert text.split("\n") == ['APP_ON="True"', "APP_PLAIN=\"a b 'c'\"",
                                'APP_TRICKY="x\\"\\$(echo ran)\\`echo ran\\`\\\\\\nEVIL=1"']
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    # Sourced by a shell, each value comes back as one line and runs nothing.
    import subprocess
    out = subprocess.run(["/bin/sh", "-c", f'. "{path}"; printf %s "$APP_TRICKY"'], capture_output=True,
                         text=True, check=True).stdout
    assert out == 'x"$(echo ran)`echo ran`\\\\nEVIL=1'


def test_dump_overwrites_and_empty_tree_gives_empty_file(tmp_path):
    path = tmp_path / "vars.env"
    path.write_text("old content\nmore\n")

    class Empty(varlume.Environ):
        pass

    Empty("app").dump(str(path))
    assert path.read_bytes() == b""


def test_dump_of_a_tree_without_environment_mapping_fails_after_touching(tmp_path):
    path = tmp_path / "d" / "f.env"
    with pytest.raises(AttributeError):
        processed(Outer)._dump(path)
    assert path.exists() and path.read_bytes() == b""
