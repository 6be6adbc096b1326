"""What a long series of reloads leaves behind, through `python3 -m kavesto run`:
the objects of the versions a save replaced (the new text's functions and
classes, the sandbox module, the object trees) are freed, and the running
objects' reference counts stay as they were."""
import json
import time
from pathlib import Path

FIXTURES = Path(__file__).parent / "fixtures" / "lifetimes"

# After each reload: a collector pass, then what is alive. Weak references to what
# this reload made (the new version's module and the functions and classes it
# did not hand to the running module; the tool's tree nodes, apart from the
# registries and the nodes of the running modules) are asked about at the one
# after the next: a reload's trees are let go of by the next reload and freed at
# its end, after this hook, but for the nodes that the running tree took over
# since (an unchanged function's, class's or value's), which it holds still.
CONFIG = '''
import builtins, gc, json, sys, types, weakref
from kavesto.trellic import app_constants
from kavesto.trellic.config import BaseConfig

LONG_LIVED = {"BytecodeCache", "KindRegistry", "Module", "ModuleMode", "ModuleRegistry"}
made = [{"sandbox": [], "tree": []}] * 2  # by the reload before the last, by the last


def made_by_this_reload():
    live = sys.modules["work"]
    sandbox, tree = [], []
    for o in gc.get_objects():
        if isinstance(o, types.ModuleType) and o.__name__ == "work" and o is not live:
            sandbox.append(o)
            sandbox.extend(v for k, v in vars(o).items()
                           if isinstance(v, (types.FunctionType, type)) and getattr(live, k, None) is not v)
        elif (getattr(type(o), "__module__", "") or "").startswith("kavesto.trellic.objects") \\
                and type(o).__name__ not in LONG_LIVED:
            tree.append(o)
    return sandbox, tree


def running_nodes():
    core = getattr(builtins, app_constants.CORE_BUILTIN_NAME)
    return {id(node) for nodes in core.module_registry.modules_by_path.values() for module in nodes.values()
            for node in module.collect_descendants().values()}


def weak(objects):
    refs = []
    for o in objects:
        try:
            refs.append(weakref.ref(o))
        except TypeError:
            pass
    return refs


class Config(BaseConfig):
    def after_reload(self, path, actions):
        gc.collect()
        work = sys.modules["work"]
        objects = gc.get_objects()
        running = running_nodes()
        stats = {
            "left from the reload before the last": {k: sum(1 for r in refs if r() is not None
                                                         and id(r()) not in running)
                                                     for k, refs in made[0].items()},
            "functions": sum(1 for o in objects if isinstance(o, types.FunctionType) and o.__module__ == "work"),
            "classes": sum(1 for o in objects if isinstance(o, type) and o.__module__ == "work"),
            "refcounts": [sys.getrefcount(o) for o in (work, work.scale, work.total, work.Point, work.Counter,
                                                         work.Counter.step, work.Color, work.Color.RED)],
        }
        del objects
        sandbox, tree = made_by_this_reload()
        stats["made"] = {"sandbox": len(sandbox), "tree": len(tree)}
        made[:] = [made[1], {"sandbox": weak(sandbox), "tree": weak(tree)}]
        del sandbox, tree
        print("STATS " + json.dumps(stats), flush=True)
'''


APP = """
import gc, time
import work
gc.set_threshold(*{thresholds})
print("started", flush=True)
counter = work.Counter()
while True:
    counter.step()
    work.total(range(3))
    time.sleep(0.02)
"""


def start(project, app, config=None):
    """Starts the program on the module's first version; the child, the module's
    file and its two versions."""
    if config is not None:
        project.write("kavesto_config.py", config)
    project.write("app.py", app)
    versions = [(FIXTURES / name).read_text() for name in ("work.py", "work_v2.py")]
    work = project.write("work.py", versions[0], dedent=False)
    child = project.start("run", "app.py")
    child.expect("^started")
    return child, work, versions


def reloads(project, config, pattern, count, thresholds=(700, 10, 10)):
    """Saves the module's two versions in turn `count` times; what the hook printed after each."""
    child, work, versions = start(project, APP.format(thresholds=thresholds), config)
    seen = []
    for i in range(1, count + 1):
        work.write_text(versions[i % 2])
        seen.append(json.loads(child.expect(pattern).group(1)))
    return seen


def test_replaced_versions_are_freed_and_live_counts_stay(project):
    stats = reloads(project, CONFIG, r"^STATS (.*)", 12)
    steady = stats[3]
    assert steady["made"]["sandbox"] >= 5 and steady["made"]["tree"] > 20, steady  # the test sees them
    for later in stats[2:]:
        assert later["left from the reload before the last"] == {"sandbox": 0, "tree": 0}, later
    for later in stats[4:]:
        assert later == steady, (steady, later)


# The program does no collection of its own, and its steady loop never starts an
# automatic one: the tool's own collections must reach the trees it let go of.
# The tool holds its trees out of the collector's lists: those nodes are counted too.
COUNTING = '''
import gc
from kavesto.trellic.config import BaseConfig
from kavesto.trellic.objects import base

class Config(BaseConfig):
    def after_reload(self, path, actions):
        seen = {id(o) for o in gc.get_objects()
                if (getattr(type(o), "__module__", "") or "").startswith("kavesto.trellic.objects")}
        seen.update(id(o) for o in base._kept_tree_nodes())
        print("NODES", len(seen), flush=True)
'''


def test_a_steady_program_does_not_keep_each_reloads_trees(project):
    nodes = reloads(project, COUNTING, r"^NODES (\d+)", 12, thresholds=(700, 3, 3))
    per_reload = nodes[1] - nodes[0]
    assert per_reload > 20, nodes
    assert max(nodes[6:]) < nodes[0] + 8 * per_reload, nodes  # every tree kept: 11 reloads' worth


# The program makes cyclic garbage all the time, each object alive for a while
# first, and says now and then how many of them the collector still lists: the
# reloads pause the collector and collect generations of their own, and the
# program's garbage must still go afterwards, whichever generation it reached.
CYCLES_APP = """
import collections, gc, json, time
import work
gc.set_threshold(*{thresholds})
print("started", flush=True)
class Cycle:
    def __init__(self):
        self.me = self
window = collections.deque(maxlen=2000)
turn = 0
while True:
    window.extend(Cycle() for _ in range(200))
    work.total(range(3))
    turn += 1
    if turn % 25 == 0:
        print("CYCLES " + json.dumps([gc.isenabled(), sum(1 for o in gc.get_objects() if type(o) is Cycle)]),
              flush=True)
    time.sleep(0.02)
"""

RELOADED = '''
from kavesto.trellic.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        print("RELOADED", flush=True)
'''


def test_the_programs_own_cyclic_garbage_is_still_collected(project):
    child, work, versions = start(project, CYCLES_APP.format(thresholds=(700, 10, 10)), RELOADED)
    for i in range(1, 13):
        work.write_text(versions[i % 2])
        child.expect("^RELOADED")
    # The last reload's end may still hold the collector paused (the program runs in its turns): the lines
    # printed until it is on again come first.
    line = [False, 0]
    for _ in range(40):
        line = json.loads(child.expect(r"^CYCLES (.*)").group(1))
        if line[0]:
            break
    after = [line] + [json.loads(child.expect(r"^CYCLES (.*)").group(1)) for _ in range(5)]
    # 5,000 more between two lines, 2,000 of them alive: uncollected, the count would only grow.
    counts = [count for _, count in after]
    assert all(enabled for enabled, _ in after) and any(b < a for a, b in zip(counts, counts[1:])), after


# After each reload: whether the collector tracks the syntax tree the source
# model keeps of the new text (reached through the journal's action for `scale`:
# its new node's module is the sandbox), and, after a full collection, how many
# objects the collector sees and how many memory blocks the interpreter has
# handed out (which counts the objects it does not track, too). The log records
# that the tool's buffering handler holds until its buffer is full are dropped
# first: they pile up until then by design.
TREES = '''
import ast, gc, json, sys
from kavesto.trellic.config import BaseConfig
from kavesto.trellic.core.core_handle import core_handle
from kavesto.trellic.diagnostics.logger import app_log


class Config(BaseConfig):
    def after_reload(self, path, actions):
        (update,) = [a for a in core_handle.core.patcher.journal
                     if getattr(getattr(a, "new", None), "fullname", None) == "work.scale"]
        tree = update.new.module.source_module.node
        function = next(s for s in tree.body if isinstance(s, ast.FunctionDef) and s.name == "scale")
        parts = [tree, tree.body, function, vars(function), function.args, function.body[0]]
        tracked = [gc.is_tracked(p) for p in parts]
        del update, tree, function, parts
        if app_log.buffer_handler is not None:
            app_log.buffer_handler.buffer.clear()
        gc.collect()
        print("TREES " + json.dumps({"tracked": tracked, "objects": len(gc.get_objects()),
                                     "blocks": sys.getallocatedblocks()}), flush=True)
'''


def test_the_kept_syntax_trees_stay_out_of_the_collector_and_nothing_piles_up(project):
    stats = reloads(project, TREES, r"^TREES (.*)", 20)
    assert all(s["tracked"] == [False] * 6 for s in stats), stats[0]
    # Each save makes a new tree and lets an older one go: once the first
    # saves have settled, the counts stay where they are.
    steady = stats[5:]
    objects = [s["objects"] for s in steady]
    blocks = [s["blocks"] for s in steady]
    assert max(objects) - min(objects) < 100, objects
    assert max(blocks) - min(blocks) < 500, blocks


# The tool's tree nodes in the oldest generation after each reload (before the
# reload's own collection), in a program that starts no collection of its own.
# A reload's trees live until the next reload of the file: moved on to the
# oldest generation while alive, each would wait there for a full collection
# once let go of.
OLDEST = '''
import gc
from kavesto.trellic.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        print("OLDEST", sum(1 for o in gc.get_objects(generation=2)
                            if (getattr(type(o), "__module__", "") or "").startswith("kavesto.trellic.objects")),
              flush=True)
'''


def test_the_tools_collections_leave_a_reloads_trees_out_of_the_oldest_generation(project):
    nodes = reloads(project, OLDEST, r"^OLDEST (\d+)", 14, thresholds=(1_000_000, 10, 10))
    assert max(nodes[4:]) - min(nodes[4:]) < 20, nodes


# The program turns the collector off, so the tool's own collections don't run
# either: whatever a save left as cyclic garbage is still there when the
# program looks, after the save is applied or rolled back. It counts the tool's
# tree nodes and actions among it, and checks its own objects still work. A
# hook keeps the new version's node of `scale` from every applied save: a
# tree something still holds stays whole.
KEEPING = '''
import builtins
from kavesto.trellic.config import BaseConfig
from kavesto.trellic.core.core_handle import core_handle

builtins.kept_nodes = []


class Config(BaseConfig):
    def after_reload(self, path, actions):
        builtins.kept_nodes.extend(a.new for a in core_handle.core.patcher.journal
                                   if getattr(getattr(a, "new", None), "fullname", None) == "work.scale")
'''

GARBAGE_APP = """
import collections, gc, json, os, time
import work
gc.disable()
counter = work.Counter()
print("started", flush=True)
while True:
    counter.step()
    if os.path.exists("probe"):
        gc.set_debug(gc.DEBUG_SAVEALL)
        gc.collect()
        tool = collections.Counter(type(o).__name__ for o in gc.garbage
                                   if (getattr(type(o), "__module__", "") or "").startswith("kavesto.trellic.objects"))
        gc.garbage.clear()
        gc.set_debug(0)
        gc.collect()
        os.remove("probe")
        whole = all(n.fullname == "work.scale" and n.parent.children["scale"] is n and n.module is n.parent
                    and n.module.children["Counter"].parent is n.module for n in kept_nodes)
        print("GARBAGE " + json.dumps({"tool": tool, "kept": [len(kept_nodes), whole], "scale": work.scale(1),
                                       "start": counter.start, "total": work.total(range(3))}), flush=True)
    time.sleep(0.02)
"""


def test_a_save_leaves_no_cycles_of_the_tools_trees_applied_or_rolled_back(project):
    project.write("app.py", GARBAGE_APP)
    project.write("kavesto_config.py", KEEPING)
    versions = {name: (FIXTURES / f"{name}.py").read_text() for name in ("work", "work_v2", "work_fails")}
    work = project.write("work.py", versions["work"], dedent=False)
    child = project.start("run", "app.py")
    child.expect("^started")

    def garbage_after(version, seen):
        work.write_text(versions[version])
        child.expect(seen)
        time.sleep(0.3)  # the save's handling ends after its last line
        (project.root / "probe").write_text("")
        return json.loads(child.expect(r"^GARBAGE (.*)").group(1))

    # (version saved, line that shows its handling, the running version after it)
    applied, rolled_back = "Update Function: work.scale", "rolled back the save of work.py"
    steps = [("work_v2", applied, "v2"), ("work", applied, "v1"), ("work_fails", rolled_back, "v1"),
             ("work_v2", applied, "v2"), ("work_fails", rolled_back, "v2"), ("work", applied, "v1")]
    expected = {"v1": {"scale": 3, "start": 1, "total": 9}, "v2": {"scale": 0, "start": 2, "total": 0}}
    kept = 0
    for version, seen, running in steps:
        stats = garbage_after(version, seen)
        assert stats.pop("tool") == {}, (version, stats)
        kept += version != "work_fails"
        assert stats.pop("kept") == [kept, True], (version, stats)
        assert stats == expected[running], (version, stats)


# The program imports its module anew after a save (`importlib.reload`): the
# module gets a new node, and the old node's running tree, which the tool keeps
# out of the collector's lists, must not keep the old node, nor the objects the
# old version made, once later saves are done.
REIMPORT_APP = """
import gc, importlib, json, os, time, weakref
import work
print("started", flush=True)
while not os.path.exists("reimport"):
    time.sleep(0.01)
old = [weakref.ref(work.scale), weakref.ref(work.Counter), weakref.ref(work.Counter.step)]
importlib.reload(work)
print("reimported", flush=True)
while not os.path.exists("probe"):
    work.total(range(3))
    time.sleep(0.01)
gc.collect()
print("OLD " + json.dumps([ref() is not None for ref in old]), flush=True)
"""


def test_a_module_imported_anew_lets_its_old_objects_go(project):
    child, work, versions = start(project, REIMPORT_APP)
    work.write_text(versions[1])
    child.expect("Update Function: work.scale")
    (project.root / "reimport").write_text("")
    child.expect("^reimported")
    for version in (0, 1):
        work.write_text(versions[version])
        child.expect("Update Function: work.scale")
    time.sleep(0.3)  # the save's handling ends after its last line
    (project.root / "probe").write_text("")
    assert json.loads(child.expect(r"^OLD (.*)").group(1)) == [False] * 3


# The program binds `gc.garbage` to a list of its own (the collector keeps
# saving to the list it had): what the reloads' collections find must not be
# left in either list.
REBOUND_GARBAGE_APP = """
import gc, json, os, time
saved_to = gc.garbage
gc.garbage = []
import work
print("started", flush=True)
while True:
    work.total(range(3))
    if os.path.exists("probe"):
        os.remove("probe")
        print("GARBAGE " + json.dumps([len(saved_to), len(gc.garbage)]), flush=True)
    time.sleep(0.01)
"""


def probed_after_saves(project, app, saves, pattern):
    """Saves the module's two versions in turn `saves` times, then asks the
    program (through a file named `probe`) for the line `pattern` reads."""
    child, work, versions = start(project, app, RELOADED)
    for i in range(1, saves + 1):
        work.write_text(versions[i % 2])
        child.expect("^RELOADED")
    time.sleep(0.3)  # the save's handling ends after its last line
    (project.root / "probe").write_text("")
    return json.loads(child.expect(pattern).group(1))


def test_a_program_that_rebinds_the_garbage_list_keeps_no_reloads_garbage(project):
    assert probed_after_saves(project, REBOUND_GARBAGE_APP, 3, r"^GARBAGE (.*)") == [0, 0]


# The program's finalizers put one of its own live objects into `gc.garbage`
# (as a debugging aid might): when the reload's collection runs them, that
# object must come out of it whole, not cleared with the garbage found.
FINALIZER_GARBAGE_APP = """
import gc, json, os, time
import work
kept = {"values": [1, 2, 3]}
class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        gc.garbage.append(kept)
print("started", flush=True)
while True:
    for _ in range(50):
        Cycle()
    work.total(range(3))
    if os.path.exists("probe"):
        os.remove("probe")
        print("KEPT " + json.dumps([kept, len(gc.garbage) > 0]), flush=True)
    time.sleep(0.01)
"""


def test_what_a_programs_finalizer_puts_into_the_garbage_list_stays_whole(project):
    assert probed_after_saves(project, FINALIZER_GARBAGE_APP, 4, r"^KEPT (.*)") == [{"values": [1, 2, 3]}, True]
