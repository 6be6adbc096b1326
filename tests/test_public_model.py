"""The public object model handed to the user's hooks: the record classes, their
constructors, text forms and equality, and what the hooks of a running program
receive."""
import dataclasses
from pathlib import Path

import pytest

from kavesto.trellic import public

NODE_RECORDS = [
    "Object", "Variable", "All", "Dictionary", "Import", "Iterable", "List", "Tuple", "Function",
    "DecoratedFunctionObject", "CachedFunction", "MockedFunction", "DecoratedFunction", "Lambda", "Container",
    "Class", "DataClass", "Method", "LambdaMethod", "PropertyMethod", "PropertyGet", "PropertyDel", "PropertySet",
    "Property", "ClassMethod", "StaticMethod", "CachedStaticMethod", "CachedClassMethod", "DecoratedStaticMethod",
    "DecoratedMethodObject", "Enum", "EnumAttr", "Foreigner", "Reference", "Module",
]
ACTION_RECORDS = ["Action", "Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"]
UNLISTED = {"DecoratedFunctionObject", "CachedFunction", "MockedFunction", "DecoratedFunction",
            "CachedStaticMethod", "CachedClassMethod", "DecoratedStaticMethod", "DecoratedMethodObject"}


def record(cls_name="Object", fullname="pkg.mod.x", namespace="", py_obj=None, name="x"):
    cls = getattr(public, cls_name)
    if cls is public.Module:
        return cls(py_obj, name, fullname, namespace, Path("pkg/mod.py"))
    return cls(py_obj, None, name, fullname, namespace)


def test_classes_order_and_exports():
    declared = [name for name, value in vars(public).items() if isinstance(value, type) and
                value.__module__ == public.__name__ and name not in ("Path",)]
    assert declared == NODE_RECORDS + ACTION_RECORDS
    assert public.__all__ == [n for n in NODE_RECORDS + ACTION_RECORDS if n not in UNLISTED]
    assert len(public.__all__) == 33
    namespace = {}
    exec("from kavesto.trellic.public import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(public.__all__)
    for helper in ("Path", "Any", "Optional", "dataclass", "field"):
        assert hasattr(public, helper)


@pytest.mark.parametrize("name, ancestors, not_ancestors", [
    ("LambdaMethod", ["Method", "Function", "Object"], ["Lambda"]),
    ("MockedFunction", ["Object"], ["Function"]),
    ("Dictionary", ["Object"], ["Container"]),
    ("List", ["Iterable", "Object"], ["Container"]),
    ("PropertySet", ["PropertyMethod", "Method", "Function"], []),
    ("Property", ["Method", "Function"], []),
    ("Enum", ["Class", "Container"], []),
    ("DataClass", ["Class", "Container"], []),
    ("Module", ["Object"], ["Container"]),
    ("UpdateFrame", ["Action"], ["Object"]),
])
def test_hierarchy(name, ancestors, not_ancestors):
    cls = getattr(public, name)
    assert all(issubclass(cls, getattr(public, a)) for a in ancestors)
    assert not any(issubclass(cls, getattr(public, a)) for a in not_ancestors)


def test_fields_and_constructors():
    fields = lambda cls: [f.name for f in dataclasses.fields(cls)]
    assert fields(public.Object) == ["py_obj", "module", "name", "fullname", "namespace"]
    assert fields(public.ClassMethod) == fields(public.Object)
    assert fields(public.Module) == ["py_obj", "module", "name", "fullname", "namespace", "path"]
    assert fields(public.DeepUpdate) == ["obj"]
    module = public.Module(py_obj=None, name="mod", fullname="pkg.mod", namespace="", path=Path("m.py"))
    assert module.module is None and public.Module.module is None
    with pytest.raises(TypeError):
        public.Module(py_obj=None, module=None, name="m", fullname="m", namespace="", path=Path("m.py"))
    with pytest.raises(TypeError):
        public.Function(None, "f", "m.f", "")  # `module` is required everywhere but in Module
    assert public.Object.__annotations__["module"] == public.Optional["Module"]
    assert public.Action.__annotations__["obj"] is public.Object
    module.module = module  # plain writable fields
    assert public.Object(None, None, "x", 1, "").fullname == 1  # nothing converted or checked


@pytest.mark.parametrize("cls_name, namespace, text", [
    ("Object", "", "pkg.mod.x: Object"),
    ("Method", "", "pkg.mod.x: Method"),
    ("Method", "web", "pkg.mod.x: web.Method"),
    ("Foreigner", "", "pkg.mod.x: Foreigner"),
    ("Module", "", "pkg.mod.x: Module"),
])
def test_node_text_form(cls_name, namespace, text):
    rec = record(cls_name, namespace=namespace)
    assert repr(rec) == str(rec) == text


@pytest.mark.parametrize("action, obj_cls, namespace, text", [
    ("Update", "Function", "", "Update Function: pkg.mod.x"),
    ("Update", "Function", "web", "Update webFunction: pkg.mod.x"),
    ("Add", "Class", "web", "Add webClass: pkg.mod.x"),
    ("Action", "Object", "", "Action Object: pkg.mod.x"),
    ("DeepUpdate", "Tuple", "", "DeepUpdate Tuple: pkg.mod.x"),
])
def test_action_text_form_and_name(action, obj_cls, namespace, text):
    rec = getattr(public, action)(obj=record(obj_cls, namespace=namespace))
    assert repr(rec) == text and rec.name == action


def test_text_forms_check_nothing():
    with pytest.raises(TypeError):
        repr(record(namespace=3))  # a truthy namespace that is not text
    with pytest.raises(AttributeError):
        repr(public.Update(obj=None))


def test_equality_and_no_hash():
    obj = record("Function")
    assert public.Update(obj) == public.Update(record("Function"))
    assert public.Update(obj) != public.Add(obj)
    assert record("Function") != record("Method")
    assert record(py_obj=[1]) == record(py_obj=[1]) and record(py_obj=[1]) != record(py_obj=[2])
    for rec in (obj, public.Update(obj), record("Module")):
        with pytest.raises(TypeError):
            {rec}
    assert record("Module") != public.Module(None, "x", "pkg.mod.x", "", Path("other.py"))


def test_equality_passes_on_errors_of_live_values():
    class Fragile:
        def __eq__(self, other):
            raise ValueError("no truth")
    with pytest.raises(ValueError):
        record(py_obj=Fragile()) == record(py_obj=Fragile())


# ---------------------------------------------------------------------------
# The hooks of a running program get public records

HOOKS = """
from kavesto.trellic.config import BaseConfig
from kavesto.trellic import public

class Config(BaseConfig):
    def after_reload(self, path, actions):
        for action in actions:
            print("HOOK", type(action).__name__, type(action.obj).__name__, repr(action),
                  action.obj.path.name, isinstance(action, public.Action), flush=True)
"""


def test_after_reload_gets_public_records(project):
    project.write("kavesto_config.py", HOOKS)
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", """
        import time, helper, builtins
        core = builtins.__dm_core__
        print("kinds", [k.__name__ for k in core.kind_registry.kinds], flush=True)
        print("started", flush=True)
        while True:
            time.sleep(0.05)
    """)
    child = project.start("run", "app.py")
    child.expect(r"^kinds \['Foreigner', 'Reference', 'Function', ")
    child.expect("^started")
    (project.root / "helper.py").write_text("VALUE = 2\n")
    child.expect("^HOOK Update Module Update Module: helper helper.py True$")
