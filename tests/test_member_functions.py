"""The Function family of module members: which kind a function-like member
gets, what a new version of it yields, and the actions on real running
functions (execute and revert), for plain, decorated, cached and lambda
functions."""
import functools
import textwrap

import pytest

from kavesto.trellic import public
from kavesto.trellic.diagnostics.errors import InternalError, UserCodeError
from kavesto.trellic.objects import base, module_members as mm
from members_testing import described, execute, kinds, live, revert  # noqa: F401

KINDS = '''
import functools

def plain(a, b=1, *, c=2):
    return a

def wraps(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)
    return wrapper

def bare(f):
    def inner(*args):
        return f(*args)
    return inner

@wraps
def decorated():
    return 1

@bare
def renamed():
    return 2

@wraps
@bare
def stacked():
    return 3

@functools.lru_cache()
def cached(n):
    return n

@functools.lru_cache()
@bare
def cached_over_decorator():
    return 4

class Decorator:
    def __init__(self, f):
        self.f = f
    def __call__(self, *args):
        return self.f(*args)

@Decorator
def compute():
    return 5

held = Decorator(plain)

def make():
    def helper():
        return 6
    return helper

made = make()

def calls(f):
    def run():
        return f() + 1
    return run

caller = calls(plain)

def recursive():
    def again(n):
        return again(n - 1) if n else 0
    return again

again = recursive()

def ring():
    def even(n):
        return True if n == 0 else odd(n - 1)
    def odd(n):
        return False if n == 0 else even(n - 1)
    return even

even = ring()
square = lambda x: x * x
alias = plain
'''


def test_kind_of_each_function_like_member(live):
    node = live.load(KINDS)
    app = node.py_obj
    assert kinds(node) == {
        "functools": "Import", "plain": "Function", "wraps": "Function", "bare": "Function",
        "decorated": "DecoratedFunction", "renamed": "DecoratedFunction", "stacked": "DecoratedFunction",
        "cached": "CachedFunction", "cached_over_decorator": "CachedFunction", "Decorator": "Class",
        "compute": "DecoratedFunctionObject", "held": "Variable", "make": "Function", "made": "MockedFunction",
        "calls": "Function", "caller": "DecoratedFunction", "recursive": "Function", "again": "Function",
        "ring": "Function", "even": "Function", "square": "Lambda", "alias": "Reference",
    }
    innermost = {
        "plain": app.plain, "decorated": app.decorated.__wrapped__,
        "renamed": app.renamed.__closure__[0].cell_contents,
        "stacked": app.stacked.__wrapped__.__closure__[0].cell_contents,
        "cached": app.cached.__wrapped__,
        "cached_over_decorator": app.cached_over_decorator.__wrapped__.__closure__[0].cell_contents,
        "compute": app.compute.f, "caller": app.plain,  # a factory's function: the one it calls
        "again": app.again, "even": app.even, "square": app.square,
    }
    for name, function in innermost.items():
        assert node[name].get_function() is function, name
        assert node[name].captured_code is function.__code__ and node[name].get_code() is function.__code__
    assert node["alias"].target is node["plain"]


@pytest.mark.parametrize("kind, value, expected", [
    (mm.Lambda, lambda: 0, True),
    (mm.Lambda, functools.partial(int), False),                 # no __name__ at all
    (mm.Lambda, type("Named", (), {"__name__": "<lambda>"})(), False),  # not callable
    (mm.Lambda, type("Dyn", (), {"__call__": lambda s: 0, "__getattr__": lambda s, n: "<lambda>"})(), False),
    (mm.Lambda, type("Static", (), {"__call__": lambda s: 0, "__name__": "<lambda>"})(), True),
    (mm.Function, len, False),                                  # builtin
    (mm.Function, "".join, False),                              # bound method of a builtin
    (mm.Function, functools.partial(int), False),               # callable object
    (mm.CachedFunction, functools.lru_cache()(lambda: 0), True),
    (mm.CachedFunction, lambda: 0, False),
    (mm.DecoratedFunction, lambda: 0, False),
])
def test_candidate_tests(kind, value, expected):
    assert kind.is_candidate(sym="name", py_obj=value) is expected


def test_closure_walks_end(live):
    def outer():
        def inner():
            return inner
        return inner

    looped = outer()
    assert mm.DecoratedFunctionBase.unwrap(looped) is looped  # refers to itself
    assert not mm.DecoratedFunction.is_candidate(sym="looped", py_obj=looped)
    value = 3
    over_values = (lambda: value)
    assert mm.DecoratedFunctionBase.unwrap(over_values) is over_values
    assert mm.DecoratedFunctionBase.unwrap(len) is len
    # A wrapper around a function of a ring ends at the ring's function.
    node = live.load(KINDS)
    even = node.py_obj.even
    wrapper = (lambda: even(2))
    assert mm.DecoratedFunctionBase.unwrap(wrapper) is even


def test_an_empty_cell_before_a_function_fails():
    def outer():
        def inner():
            return later, helper  # noqa: F821
        helper = len
        return inner
        later = 1  # noqa: F841  (never bound)

    with pytest.raises(ValueError):
        mm.DecoratedFunctionBase.unwrap(outer())


# ---------------------------------------------------------------------------
# Comparing two versions

BASE = '''
import functools

def deco(f):
    @functools.wraps(f)
    def wrapper(*args):
        return f(*args)
    return wrapper

def f(a=1, *, k=2):
    return a

@deco
def d():
    return 1

g = lambda: 1
'''


@pytest.mark.parametrize("old, new, actions", [
    ("", "", []),
    ("return a", "return a + 1", ["Update Function: app.f"]),
    ("\ndef f(a=1, *, k=2):\n    return a\n\n", "\n\ndef f(a=1, *, k=2):\n    return a\n",  # moved: same text,
     ["Update Function: app.f"]),                                                   # a new first line
    ("return a\n", "return a  # a comment\n", ["Update Function: app.f"]),
    ("a=1", "a=5", ["Update Function: app.f"]),
    ("k=2", "k=3", ["Update Function: app.f"]),
    ("\ndef f(", "@deco\ndef f(", ["DeepUpdate Function: app.f"]),       # decorator added
    ("@deco\ndef d", "\ndef d", ["DeepUpdate DecoratedFunction: app.d"]),  # decorator removed
    ("@deco\ndef d", "@functools.lru_cache()\ndef d", ["DeepUpdate DecoratedFunction: app.d"]),
    ("return 1\n\ng", "return 2\n\ng", ["Update DecoratedFunction: app.d"]),
    ("lambda: 1", "lambda: 2", ["Update Lambda: app.g"]),
    ("\ng = lambda", "\n\ng = lambda", ["Update Lambda: app.g"]),       # moved down one line
])
def test_compare(live, old, new, actions):
    node = live.load(BASE)
    assert described(live.reload(node, BASE.replace(old, new, 1))) == actions


def test_a_function_replaced_by_a_value_is_replaced_everywhere(live):
    node = live.load(BASE)
    (action,) = live.reload(node, BASE.replace("def f(a=1, *, k=2):\n    return a", "f = 3\n# was a function"))
    assert type(action) is mm.Function.DeepUpdate and action.new.py_obj == 3


@pytest.mark.parametrize("new", [
    BASE.replace("def f(a=1, *, k=2):\n    return a", ""),
    BASE.replace("def f(a=1, *, k=2):\n    return a", "from helper import f"),
])
def test_a_removed_function_refuses_the_reload(live, new):
    live.load("def f():\n    return 'helper'\n", name="helper")
    node = live.load(BASE)
    with pytest.raises(InternalError) as caught:
        live.reload(node, new)
    assert caught.value.data == {"reason": "Function deleted", "function": "app.f"}


def test_a_lambda_replaced_by_a_definition_fails(live):
    node = live.load(BASE)
    with pytest.raises(AssertionError):
        live.reload(node, BASE.replace("g = lambda: 1", "def g():\n    return 1"))


def test_without_source_symbols_code_objects_compare(live):
    node = live.load(BASE)
    app = node.py_obj

    def bare(name, function):
        return mm.Function(module=node, py_obj=function, sym=name, parent=node, source_symbol=None)

    same = bare("f", app.f)
    assert same.compare(bare("f", app.f)) == []
    changed = bare("f", (lambda a=1: a + 1))
    assert same.is_changed(changed) and same.is_equal(bare("f", app.f))
    assert described(same.compare(changed)) == ["Update Function: app.f"]
    with pytest.raises(AssertionError):
        same.is_equal(node["g"].parent)


def test_update_and_deep_update_rules_directly(live):
    node = live.load(BASE)
    new = live.version(node, BASE.replace("return a", "return a + 1"))
    assert mm.Function.Update.is_needed(node["f"], new["f"])
    assert not mm.Function.DeepUpdate.is_needed(node["f"], new["f"])
    assert mm.Function.DeepUpdate.is_needed(node["f"], new["g"].parent)   # not a function node
    assert mm.Function.DeepUpdate.is_needed(node["f"], new["d"])          # decorators differ
    with pytest.raises(AssertionError):
        mm.Function.DeepUpdate.is_needed(node.parent or node, new["f"])


STEPS = """
def f():
    return 1

class C:
    def m(self):
        return 1

    @property
    def p(self):
        return 1
"""
NEEDED = classmethod(lambda cls, old, new: True)


@pytest.mark.parametrize("owner, name, step, actions", [
    ("Function.Update", "is_needed", NEEDED,
     ["Update Function: app.f", "Update Method: app.C.m", "Update PropertyGet: app.C.p.fget"]),
    ("Function.DeepUpdate", "is_needed", NEEDED, ["DeepUpdate Function: app.f"]),
    ("Function", "is_changed", lambda self, other: self.name == "m", ["Update Method: app.C.m"]),
    ("Function", "is_equal", lambda self, other: self.name != "fget", ["Update PropertyGet: app.C.p.fget"]),
    ("Function", "compare", lambda self, new: [type(self).DeepUpdate(obj=self, new=new)] if self.name != "f" else [],
     ["DeepUpdate Method: app.C.m", "DeepUpdate PropertyGet: app.C.p.fget"]),
])
def test_an_unchanged_text_follows_a_replaced_comparison_step(live, monkeypatch, owner, name, step, actions):
    # A plugin's or a program's own step is the one the comparison takes, wherever it runs.
    from kavesto.trellic.objects import class_members as cm
    node = live.load(STEPS)
    assert live.reload(node, STEPS) == []
    cls = mm
    for part in owner.split("."):
        cls = getattr(cls, part)
    monkeypatch.setattr(cls, name, step)
    assert described(live.reload(node, STEPS)) == actions
    if owner == "Function.DeepUpdate":  # a method's own rule stands over the function family's
        monkeypatch.setattr(cm.Method.DeepUpdate, "is_needed", NEEDED)
        assert described(live.reload(node, STEPS)) == [
            "DeepUpdate Function: app.f", "DeepUpdate Method: app.C.m", "DeepUpdate PropertyGet: app.C.p.fget"]


# ---------------------------------------------------------------------------
# Executing and reverting on the running functions


def state(function):
    return function.__code__, function.__defaults__, function.__kwdefaults__


@pytest.mark.parametrize("old, new, call, before, after", [
    ("return a\n", "return a * 10\n", "f(2)", 2, 20),
    ("a=1", "a=7", "f()", 1, 7),
    ("def f(a=1, *, k=2):\n    return a", "def f(a, *, k=2):\n    return k", "f(0)", 0, 2),  # defaults removed
    ("k=2):\n    return a", "k=9):\n    return k", "f()", 1, 9),
    ("return 1\n\ng", "return 11\n\ng", "d()", 1, 11),
    ("lambda: 1", "lambda: 2", "g()", 1, 2),
])
def test_update_patches_the_running_function_in_place(live, old, new, call, before, after):
    node = live.load(BASE)
    app = node.py_obj
    held = {"f": app.f, "d": app.d, "g": app.g, "inner": app.d.__wrapped__}
    states = {name: state(fn) for name, fn in held.items()}
    actions = live.reload(node, BASE.replace(old, new, 1))
    assert eval(call, vars(app)) == before
    done = execute(actions)
    assert eval(call, vars(app)) == after and eval(call, dict(held)) == after  # old references run the new code
    assert all(getattr(app, name) is fn for name, fn in held.items() if name != "inner")
    revert(done)
    assert eval(call, vars(app)) == before
    assert {name: state(fn) for name, fn in held.items()} == states


def test_update_restores_the_values_taken_when_it_was_built(live):
    node = live.load(BASE)
    app = node.py_obj
    original = state(app.f)
    (update,) = live.reload(node, BASE.replace("a=1", "a=2"))
    assert update.saved_values == dict(zip(["__code__", "__defaults__", "__kwdefaults__"], original))
    app.f.__defaults__ = (99,)  # changed behind the action's back
    done = execute([update])
    assert app.f() == 2
    revert(done)
    assert state(app.f) == original


def test_cached_function_starts_with_an_empty_cache(live):
    text = BASE + "\n@functools.lru_cache()\ndef c(n):\n    return n\n"
    node = live.load(text)
    app = node.py_obj
    wrapper = app.c
    assert app.c(3) == 3 and wrapper.cache_info().currsize == 1
    done = execute(live.reload(node, text.replace("return n", "return n * 10")))
    assert app.c is wrapper and app.c(3) == 30
    revert(done)
    assert app.c(3) == 3 and app.c.__wrapped__.__code__.co_consts.count(10) == 0


def test_deep_update_replaces_every_reference(live):
    node = live.load(BASE)
    app = node.py_obj
    kept = [app.f]  # (a list is not a referrer the deep update rewrites)
    holder = {"callback": app.f}
    actions = live.reload(node, BASE.replace("\ndef f(", "@deco\ndef f(").replace("return a\n", "return a + N\n")
                          + "N = 1\n")
    assert described(actions) == ["Add Variable: app.N", "DeepUpdate Function: app.f"]
    action = actions[1]
    done = execute(actions)
    assert holder["callback"] is app.f and app.f is not kept[0] and app.f.__wrapped__ is not kept[0]
    # Defined again in the running module, not taken from the new version's
    # module: it reads the running module's globals.
    assert app.f is not action.new.py_obj and app.f.__wrapped__.__globals__ is vars(app)
    app.N = 5
    assert app.f(1) == 6
    revert(done)
    assert app.f is kept[0] and holder["callback"] is kept[0]


def test_a_code_object_the_closure_cannot_take_fails_and_reverts(live):
    text = '''
    def make():
        a = 1
        def inner():
            return a
        return inner

    inner = make()
    '''
    node = live.load(text)
    app = node.py_obj
    original = state(app.inner)
    new = text.replace("a = 1", "a, b = 1, 2").replace("return a", "return a + b")
    (update,) = [a for a in live.reload(node, new) if a.obj.name == "inner"]
    done = []
    with pytest.raises(ValueError, match="free vars"):
        update.execute(done)
    assert done == [update]
    revert(done)
    assert state(app.inner) == original and app.inner() == 1


ADDED = '''
TAG = "running"

def register(f):
    f.tag = TAG
    return f

@register
def added(x=3):
    return x * 2

if True:
    def nested():
        return "nested"
'''


def test_add_runs_the_new_definition_in_the_running_module(live):
    node = live.load(ADDED.split("@register")[0])
    app = node.py_obj
    app.TAG = "live"  # what only the running module holds
    actions = live.reload(node, ADDED)
    assert described(actions) == ["Add Function: app.added", "Add Function: app.nested"]
    done = execute(actions)
    assert app.added() == 6 and app.nested() == "nested" and app.added.tag == "live"
    assert app.added.__globals__ is vars(app)
    # Its lines are the file's: the next reload of the unchanged file finds nothing to do.
    assert app.added.__code__.co_firstlineno == 8 and app.nested.__code__.co_firstlineno == 13
    assert app.added.__code__.co_filename == str(live.path("app"))
    app.TAG = "running"
    assert live.reload(live.node(app, live.key("app", ADDED)), ADDED) == []
    revert(done)
    assert not hasattr(app, "added") and not hasattr(app, "nested")


def test_add_keeps_the_modules_future_imports(live):
    """Postponed annotations: the new function's annotation names nothing yet."""
    head = "from __future__ import annotations\n\nx = 1\n"
    node = live.load(head)
    app = node.py_obj
    actions = live.reload(node, head + "\n\ndef added(a: Later) -> Later:\n    return a\n")
    done = execute(actions)
    assert app.added(3) == 3 and app.added.__annotations__ == {"a": "Later", "return": "Later"}
    assert app.added.__code__.co_firstlineno == 6
    revert(done)
    assert not hasattr(app, "added")


def test_a_failed_add_reverts_nothing(live):
    node = live.load("added = 1\n")
    app = node.py_obj
    actions = live.reload(node, "added = 1\n\ndef boom(f):\n    return f\n\n@boom\ndef other():\n    pass\n")
    add = [a for a in actions if a.obj.name == "other"][0]
    done = []
    with pytest.raises(UserCodeError) as failed:  # its decorator is not in the running module yet
        add.execute(done)
    assert isinstance(failed.value.exception, NameError) and "boom" in str(failed.value.exception)
    revert(done)  # the name was never bound: nothing is removed
    assert app.added == 1 and not hasattr(app, "other")


# ---------------------------------------------------------------------------
# Node operations


def test_node_operations(live):
    node = live.load(KINDS)
    plain, decorated = node["plain"], node["decorated"]
    assert plain.parameter_names() == ["a", "b", "c"] and decorated.parameter_names() == []
    assert plain.first_line() == plain.py_obj.__code__.co_firstlineno == 4
    assert plain.function_id() == id(plain.py_obj) and decorated.function_id() == id(decorated.get_function())
    assert plain.is_module_level() and plain.patched_attributes() is not plain.patched_attributes()
    assert plain.matches("plain", plain.py_obj) and not plain.matches("plain", lambda: 0)
    twin = type(plain.py_obj)(plain.py_obj.__code__, plain.py_obj.__globals__, "plain")
    assert not plain.matches("plain", twin)  # an equal but distinct function
    assert decorated.matches("decorated", decorated.py_obj)
    # find_by_code: direct children first, then containers below.
    assert mm.Function.find_by_code(node, node["plain"].captured_code) is plain
    assert mm.Function.find_by_code(node, decorated.get_function().__code__) is decorated
    assert mm.Function.find_by_code(node, compile("1", "x", "eval")) is None
    # copy_attributes skips what the source lacks.
    target = lambda: 1  # noqa: E731
    probe = mm.Function(module=node, py_obj=target, sym="probe", parent=node, source_symbol=None)
    probe.copy_attributes(type("Src", (), {"__defaults__": (5,)})(), ["__code__", "__defaults__"])
    assert target.__defaults__ == (5,) and target() == 1


def test_relink_takes_the_running_function_of_the_same_name(live):
    node = live.load(BASE + "\nvalue = 1\n")
    new = live.version(node, BASE.replace("return a", "return a + 1") + "\ndef value():\n    pass\n"
                       "\ndef extra():\n    pass\n")
    new_f = new["f"]
    new_f.relink(node)
    assert new_f.py_obj is node.py_obj.f
    for name in ("value", "extra"):  # the running program has no function of that name
        own = new[name].py_obj
        new[name].relink(node)
        assert new[name].py_obj is own
    node.py_obj.extra = lambda: 0  # as an Add of this reload leaves it
    new["extra"].relink(node)
    assert new["extra"].py_obj is node.py_obj.extra


@pytest.mark.parametrize("old, new", [
    ("value = 1\n", "def value():\n    return 2\n"),                              # a value became a function
    ("x = 1\n", "x = 1\n\ndef value():\n    return 2\n\nalias = value\n"),          # added with an alias
    ("value = 1\nalias = 5\n", "def value():\n    return 2\n\nalias = value\n"),
])
def test_functions_that_arrive_with_their_aliases(live, old, new):
    node = live.load(old)
    app = node.py_obj
    before = dict(vars(app))
    done = execute(live.reload(node, new))
    assert app.value() == 2 and getattr(app, "alias", app.value) is app.value
    revert(done)
    assert {k: v for k, v in vars(app).items()} == before


def test_decorated_object_without_its_function_is_kept_opaque(live):
    # Its node can't be built; the rest of the module is, and only a change of
    # its own statement is refused.
    text = '''
    class Keeper:
        def __init__(self, f):
            type(self).held = f

    @Keeper
    def compute():
        return 1

    def after():
        return 1
    '''
    node = live.load(text)
    assert type(node["compute"]).__name__ == "Opaque" and node["compute"].py_obj is node.py_obj.compute
    assert described(live.reload(node, text)) == []
    after_edited = text.replace("def after():\n        return 1", "def after():\n        return 2")
    assert described(live.reload(node, after_edited)) == ["Update Function: app.after"]
    with pytest.raises(InternalError) as caught:
        live.reload(node, text.replace("def compute():\n        return 1", "def compute():\n        return 2"))
    assert caught.value.data == {"reason": "Changed definition that can't be applied", "definition": "app.compute"}


@pytest.mark.parametrize("name, record", [
    ("plain", public.Function), ("decorated", public.DecoratedFunction), ("cached", public.CachedFunction),
    ("compute", public.DecoratedFunctionObject), ("square", public.Lambda), ("made", public.MockedFunction),
    ("alias", public.Reference),
])
def test_public_twins(live, name, record):
    node = live.load(KINDS)
    twin = node[name].to_public()
    assert type(twin) is record and twin.py_obj is node[name].py_obj and twin.fullname == "app." + name
    assert str(twin).endswith(": " + record.__name__)


def test_weights_and_places():
    assert [k.weight() for k in (mm.Function, mm.Lambda, mm.DecoratedFunction, mm.DecoratedFunctionObject,
                                 mm.CachedFunction)] == [10, 20, 30, 30, 40]
    assert issubclass(public.CachedFunction, public.Function)
    for kind in (mm.DecoratedFunctionBase, mm.CachedFunctionBase, mm.DecoratedFunctionObjectBase):
        assert kind not in [getattr(mm, n) for n in mm.__all__] and not issubclass(kind, mm.Function)
    assert mm.Function.Update.__bases__ == (base.Object.Update,)
    assert mm.CachedFunction.Update is mm.Function.Update and mm.Lambda.Add is mm.Function.Add


def test_decorated_object_patches_the_function_it_holds(live):
    text = '''
    class Keep:
        def __init__(self, f):
            self.f = f
        def __call__(self, *args):
            return self.f(*args)

    @Keep
    def kept():
        return 1
    '''
    node = live.load(text)
    app = node.py_obj
    holder, inner = app.kept, app.kept.f
    # The decorator class of the new version is another class object of the
    # same module and name: the running instance is kept and patched.
    assert [a for a in live.reload(node, text) if a.obj.name == "kept"] == []
    (update,) = [a for a in live.reload(node, text.replace("return 1", "return 2")) if a.obj.name == "kept"]
    assert update.describe() == "Update DecoratedFunctionObject: app.kept"
    done = execute([update])
    assert app.kept is holder and holder.f is inner and app.kept() == 2
    revert(done)
    assert app.kept() == 1
