"""The tool's own record classes are made through a cheaper path than a plain
`dataclasses.dataclass` (shared compiled method texts, methods made when first
looked up, the signature docstring made when first read): every record class
must end up as `dataclasses` itself would have made it."""

SWEEP = r'''
import dataclasses, importlib, inspect, sys, types

for name in ["core.core", "core.command_line", "objects.manager", "frames.frame_reload_manager",
             "debugger.debugger_bridge", "plugins.manager", "watch.watcher", "source.source_model", "public",
             "config", "diagnostics.disk_cache", "diagnostics.errors", "libs.varlume", "libs.websocket_server",
             "environ", "build_config"]:
    importlib.import_module("kavesto.trellic." + name)
dir(importlib.import_module("kavesto.trellic.objects"))  # takes the member kinds in

records = []
for module_name, module in list(sys.modules.items()):
    if not module_name.startswith("kavesto.trellic"):
        continue
    found = list(vars(module).values())
    while found:
        cls = found.pop()
        if isinstance(cls, type) and cls.__module__ == module_name and "__dataclass_fields__" in vars(cls) \
                and cls not in records:
            records.append(cls)
            found.extend(vars(cls).values())

METHODS = ["__init__", "__repr__", "__eq__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__", "__setattr__",
           "__delattr__"]
MADE = {"__dict__", "__weakref__", "__dataclass_fields__", "__dataclass_params__", "__match_args__"}


def generated(value):
    """Whether `value` is one of the methods that `dataclasses` gave the class."""
    code = getattr(getattr(value, "__wrapped__", value), "__code__", None)
    return getattr(code, "co_filename", None) == "<string>"


def twin(cls):
    """The class made again from its own body, fields and options by plain `dataclasses`."""
    params = cls.__dataclass_params__
    own_doc = isinstance(vars(cls).get("__doc__"), str)
    for name in METHODS:
        getattr(cls, name, None)
    body = {k: v for k, v in vars(cls).items() if k not in MADE and not generated(v)}
    if not own_doc:
        body.pop("__doc__", None)
    body["__qualname__"] = cls.__qualname__
    for name in vars(cls).get("__annotations__", {}):
        f = cls.__dataclass_fields__[name]
        if f._field_type is dataclasses._FIELD:
            body[name] = dataclasses.field(default=f.default, default_factory=f.default_factory, init=f.init,
                                           repr=f.repr, hash=f.hash, compare=f.compare, metadata=f.metadata,
                                           kw_only=f.kw_only)
    made = types.new_class(cls.__name__, cls.__bases__, {"metaclass": type(cls)}, lambda ns: ns.update(body))
    return dataclasses.dataclass(made, init=params.init, repr=params.repr, eq=params.eq, order=params.order,
                                 unsafe_hash=params.unsafe_hash, frozen=params.frozen)


def same(a, b):
    return a is b or type(a) is type(b) is tuple and len(a) == len(b) and all(x is y for x, y in zip(a, b))


def shape(fn):
    """Everything a generated method is: its code, the values it closes over, its defaults."""
    inner = getattr(fn, "__wrapped__", fn)
    code = inner.__code__
    return (fn.__qualname__, inner.__qualname__, inner is fn, code.co_code, code.co_consts, code.co_names,
            code.co_varnames, code.co_freevars, inner.__annotations__), \
        (tuple(c.cell_contents for c in inner.__closure__ or ()), inner.__defaults__)


problems = []
for cls in records:
    stock = twin(cls)
    where = f"{cls.__module__}.{cls.__qualname__}"
    if (str(inspect.signature(cls)), cls.__doc__) != (str(inspect.signature(stock)), stock.__doc__):
        problems.append((where, "signature or docstring", cls.__doc__, stock.__doc__))
    if [f.name for f in dataclasses.fields(cls)] != [f.name for f in dataclasses.fields(stock)] \
            or getattr(cls, "__match_args__", None) != getattr(stock, "__match_args__", None):
        problems.append((where, "fields"))
    for name in METHODS:
        if (name in vars(cls)) != (name in vars(stock)):
            problems.append((where, name, "made by one only"))
            continue
        if name not in vars(cls):
            continue
        ours, theirs = getattr(cls, name), getattr(stock, name)
        if not hasattr(getattr(ours, "__wrapped__", ours), "__code__"):
            if ours is not theirs:
                problems.append((where, name, ours, theirs))
            continue
        (text, values), (stock_text, stock_values) = shape(ours), shape(theirs)
        if text != stock_text or not all(same(a, b) for a, b in zip(values, stock_values)):
            problems.append((where, name, text[0], stock_text[0]))
        if vars(cls)[name] is not ours:
            problems.append((where, name, "not stored in its class"))
print(len(records), problems)
'''


def test_every_record_class_is_what_dataclasses_makes(project):
    result = project.python(code=SWEEP)
    assert result.returncode == 0, result.stderr
    count, problems = result.stdout.strip().split(" ", 1)
    assert int(count) > 150 and problems == "[]", problems
