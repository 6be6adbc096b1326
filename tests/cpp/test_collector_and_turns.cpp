// What keeps a reload's long steps from stalling the program: the turns they
// give the program's threads (a thread waiting for the interpreter gets it at
// the turns, and none while the turns are held off), the tables the tool
// keeps taken out of the collector's generations, and the trees of nodes it
// frees by reference counts.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/eval.h>

#include <chrono>
#include <thread>

#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"

namespace py = pybind11;

namespace {

// A program's thread: counts its loop turns until told to stop.
py::object start_counter() {
    py::dict ns;
    py::exec(R"(
import threading, time

class Counter:
    def __init__(self):
        self.turns = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
    def run(self):
        while not self.stop:
            self.turns += 1
            time.sleep(0.002)
)",
             ns);
    py::object counter = ns["Counter"]();
    {
        py::gil_scoped_release released;  // lets it start its loop
        while (true) {
            py::gil_scoped_acquire held;
            if (counter.attr("turns").cast<long>() > 0) break;
        }
    }
    return counter;
}

void stop(py::object counter) {
    counter.attr("stop") = true;
    counter.attr("thread").attr("join")();
}

// Keeps the interpreter for `ms` of C++ work, offering a turn every 50 µs; the
// other thread's loop turns meanwhile.
long turns_while_busy(py::object counter, int ms) {
    long before = counter.attr("turns").cast<long>();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        auto step = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < step) {
        }
        trellic::utils::let_other_threads_run();
    }
    return counter.attr("turns").cast<long>() - before;
}

}  // namespace

TEST(ThreadTurns, AWaitingThreadRunsAtTheTurnsAndNotWhileTheyAreHeldOff) {
    py::object counter = start_counter();
    // Turns offered as often as the waiting thread asks would never let it in.
    EXPECT_GE(turns_while_busy(counter, 400), 5);
    {
        trellic::utils::NoThreadTurns held_off;
        EXPECT_EQ(turns_while_busy(counter, 100), 0);
    }
    stop(counter);
}

TEST(Collector, PlainTablesLeaveTheGenerationsAndOthersStayWhole) {
    py::dict ns;
    py::exec(R"(
import gc

class Thing:
    pass

cases = [
    ("names and texts", {"a": ["x = 1", "x += 2"], "b": {"y", "z"}, "c": ("t", None, 1.5, b"b")}, True),
    ("empty", [], True),
    ("an object in it", ["x", Thing()], False),
    ("an object deep in it", {"a": ["x"], "b": [["y", Thing()]]}, False),
]
)",
             ns);
    py::object is_tracked = py::module_::import("gc").attr("is_tracked");
    py::object get_referents = py::module_::import("gc").attr("get_referents");
    for (py::handle c : ns["cases"]) {
        py::tuple t = c.cast<py::tuple>();
        std::string name = t[0].cast<std::string>();
        py::object table = t[1];
        bool plain = t[2].cast<bool>();
        EXPECT_EQ(trellic::utils::untrack_plain(table), plain) << name;
        // All of it or none of it: a table left tracked keeps its inner ones too.
        std::vector<py::object> todo{table};
        while (!todo.empty()) {
            py::object at = todo.back();
            todo.pop_back();
            if (!PyList_CheckExact(at.ptr()) && !PyDict_CheckExact(at.ptr()) && !PyAnySet_CheckExact(at.ptr()))
                continue;
            EXPECT_EQ(is_tracked(at).cast<bool>(), !plain) << name << ": " << std::string(py::repr(at));
            for (py::handle inner : get_referents(at)) todo.push_back(py::reinterpret_borrow<py::object>(inner));
        }
    }
}

// A tree of nodes let go of frees by reference counts, with the collector off,
// unless a reference to one of its parts is taken while it is being counted:
// a program's thread, woken at one of the count's turns, finds a node through
// the collector's lists and keeps it; the tree then stays whole.
TEST(Collector, TreesLetGoOfFreeByCountsUnlessOneIsTakenMeanwhile) {
    py::module_::import("house_probe");
    py::dict ns;
    py::exec(R"(
import gc, sys, threading, time, weakref
from house_probe.objects import base

class Marker:
    pass

def tree(size):
    marker = Marker()
    root = base.Container(module=None, py_obj=marker, sym="root", parent=None)
    for i in range(size):
        child = base.Container(module=root, py_obj=marker, sym=f"c{i}", parent=root)
        root.children[f"c{i}"] = child
        child.children["leaf"] = base.Container(module=root, py_obj=i, sym="leaf", parent=child)
    return root, weakref.ref(marker)

class Taker:
    def __init__(self, marker):
        self.marker, self.go, self.held = marker, False, []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
    def run(self):
        while not self.go:
            time.sleep(0.0005)
        self.held = [r for r in gc.get_referrers(self.marker()) if r is not self.__dict__]

gc.disable()
switch = sys.getswitchinterval()
sys.setswitchinterval(0.0005)
)",
             ns);
    py::object tree = ns["tree"];
    {
        py::tuple made = tree(200);
        py::object marker = made[1];
        trellic::objects::free_tree_later(made[0]);
        made = py::tuple();
        EXPECT_FALSE(marker().is_none());  // held for its turn
        trellic::utils::free_deferred();
        EXPECT_TRUE(marker().is_none());
    }
    {
        py::tuple made = tree(20000);
        py::object marker = made[1];
        py::object taker = ns["Taker"](marker);
        trellic::objects::free_tree_later(made[0]);
        made = py::tuple();
        taker.attr("go") = true;
        trellic::utils::free_deferred();
        taker.attr("thread").attr("join")();
        py::list held = taker.attr("held");
        ASSERT_GT(held.size(), 0u);  // taken at a turn of the count
        EXPECT_FALSE(marker().is_none());
        py::object node = held[0];
        ASSERT_TRUE(py::isinstance(node, trellic::objects::base_class("Container")));
        py::object root = node.attr("parent");
        EXPECT_FALSE(root.is_none());
        EXPECT_EQ(py::len(root.attr("children")), 20000u);
        EXPECT_TRUE(py::object(node.attr("children")["leaf"].attr("parent")).is(node));
        // Back with the collector: it goes once the taker lets go of it.
        held = py::list();
        root = node = py::object();
        taker.attr("held") = py::list();
        py::module_::import("gc").attr("collect")();
        EXPECT_TRUE(marker().is_none());
    }
    py::exec("gc.enable(); sys.setswitchinterval(switch)", ns);
}

// The young collection after a reload frees the cyclic garbage it finds after
// finding it, as the collector would have (finalizers run, weak references
// cleared with their callbacks, the program's `gc.garbage` untouched), and a
// program that asked the collector to save all garbage still finds it there.
TEST(Collector, TheYoungCollectionFreesWhatItFindsAsTheCollectorWould) {
    py::module_::import("house_probe");  // the tool's submodules
    trellic::import("utils.code");       // notes the collector's list of garbage
    py::dict ns;
    py::exec(R"(
import gc, weakref

events = []

class Node:
    def __init__(self, name):
        self.name, self.me, self.ns = name, self, {}
        self.ns["f"] = lambda: self
    def __del__(self):
        events.append("del " + self.name)

def garbage(name):
    node = Node(name)
    return weakref.ref(node, lambda ref: events.append("callback " + name))

gc.enable()
)",
             ns);
    struct Case {
        const char *name;
        long debug;
        size_t in_garbage;
    };
    long save_all = py::module_::import("gc").attr("DEBUG_SAVEALL").cast<long>();
    for (const Case &c : {Case{"plain", 0, 0}, Case{"saving all", save_all, 1}}) {
        py::module_ gc = py::module_::import("gc");
        gc.attr("collect")();
        py::list(gc.attr("garbage")).attr("clear")();
        py::list(ns["events"]).attr("clear")();
        gc.attr("set_debug")(c.debug);
        py::object ref = ns["garbage"](c.name);
        trellic::utils::collect_young();
        gc.attr("set_debug")(0);
        py::list garbage = gc.attr("garbage");
        std::string events = py::str(ns["events"]);
        EXPECT_NE(events.find(std::string("del ") + c.name), std::string::npos) << c.name << ": " << events;
        EXPECT_NE(events.find(std::string("callback ") + c.name), std::string::npos) << c.name << ": " << events;
        EXPECT_TRUE(ref().is_none()) << c.name;
        size_t nodes = 0;
        for (py::handle item : garbage) nodes += std::string(py::str(py::type::of(item).attr("__name__"))) == "Node";
        EXPECT_EQ(nodes, c.in_garbage) << c.name;
        size_t alive = 0;  // freed, not only taken out of the collector's list
        for (py::handle item : py::list(gc.attr("get_objects")()))
            alive += std::string(py::str(py::type::of(item).attr("__name__"))) == "Node";
        EXPECT_EQ(alive, c.in_garbage) << c.name;
        garbage.attr("clear")();
    }
}

// What a finalizer run by that collection puts into `gc.garbage` is the
// program's and stays whole; the garbage found with it is freed all the same,
// by a later collection.
TEST(Collector, WhatAFinalizerPutsIntoTheGarbageListStaysWhole) {
    py::module_::import("house_probe");  // the tool's submodules
    trellic::import("utils.code");       // notes the collector's list of garbage
    py::dict ns;
    py::exec(R"(
import gc, weakref

kept = {"values": [1, 2, 3]}

class Node:
    def __init__(self):
        self.me = self
    def __del__(self):
        gc.garbage.append(kept)

gc.collect()
gc.garbage.clear()
thresholds = gc.get_threshold()
gc.set_threshold(1000000)  # found by the tool's collection, not by an automatic one
gc.enable()
node = weakref.ref(Node())
)",
             ns);
    trellic::utils::collect_young();
    py::module_ gc = py::module_::import("gc");
    gc.attr("set_threshold")(*ns["thresholds"]);
    EXPECT_EQ(std::string(py::str(ns["kept"])), "{'values': [1, 2, 3]}");
    py::list(gc.attr("garbage")).attr("clear")();
    gc.attr("collect")();
    EXPECT_TRUE(py::object(ns["node"])().is_none());
    size_t alive = 0;  // freed, not only taken out of the collector's list
    for (py::handle item : py::list(gc.attr("get_objects")())) alive += py::type::of(item).is(ns["Node"]);
    EXPECT_EQ(alive, 0u);
}

// A large young generation is collected in parts: the garbage in each part is
// freed, everything alive is tracked again after, and a cycle across two parts
// is not lost (an older generation's collection finds it).
TEST(Collector, ALargeYoungGenerationIsCollectedInParts) {
    py::dict ns;
    py::exec(R"(
import gc, weakref

class Cycle:
    def __init__(self, other=None):
        self.me, self.other = self, other

gc.collect()
gc.disable()  # all of it young
alive = [[i] for i in range(80000)]
near = weakref.ref(Cycle())
first = Cycle()
alive += [[i] for i in range(80000)]
across = weakref.ref(Cycle(first))
first.other, first = across(), None
gc.enable()
)",
             ns);
    trellic::utils::collect_young();
    py::object is_tracked = py::module_::import("gc").attr("is_tracked");
    size_t untracked = 0;
    for (py::handle item : ns["alive"]) untracked += !is_tracked(item).cast<bool>();
    EXPECT_EQ(untracked, 0u);
    EXPECT_TRUE(py::object(ns["near"])().is_none());
    py::module_::import("gc").attr("collect")(1);
    EXPECT_TRUE(py::object(ns["across"])().is_none());
    ns["alive"] = py::none();
}

// The young generation is taken out of the collector's lists in pieces, with a
// program's thread running at the turns between them: what the thread makes
// then stays with the collector, and a thread that collects (any generation)
// or freezes the generations in its turn ends the taking, so that what it
// makes afterwards stays with the collector too; either way nothing alive is
// left untracked and the garbage goes.
TEST(Collector, TheYoungGenerationTakenOutInPiecesLosesNothingToAThreadsTurns) {
    py::dict ns;
    py::exec(R"(
import gc, sys, threading, time, weakref

class Cycle:
    def __init__(self):
        self.me = self

class Program:
    def __init__(self, action, oldest=None, newest=None):
        self.action, self.stop, self.made, self.turns = action, False, [], 0
        self.cycles, self.seen_untracked, self.done = [], 0, False
        self.oldest, self.newest = oldest, newest  # of the young generation
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
    def run(self):
        while not self.stop:
            self.turns += 1
            if self.action == "allocating":
                self.made.append([self.turns])
                self.cycles.append(weakref.ref(Cycle()))
            elif self.action == "collecting":
                gc.collect(0)
            elif self.action in ("collecting all, then allocating", "freezing, then allocating"):
                # Once the taking is under way it collects or freezes; its own
                # objects, made afterwards, stay tracked at its later turns (a
                # bounded run: a few thousand objects a turn).
                self.seen_untracked += sum(not gc.is_tracked(m) for m in self.made[-3000:])
                if not self.done and not gc.is_tracked(self.oldest) and gc.is_tracked(self.newest):
                    gc.collect() if self.action.startswith("collecting") else gc.freeze()
                    self.done = True
                if self.done and len(self.made) < 30000:
                    self.made += [[i] for i in range(3000)]
                continue  # waiting for the interpreter at every turn
            time.sleep(0.0002)

def young():
    gc.collect()
    gc.disable()
    alive = [[i] for i in range(60000)]
    garbage = [weakref.ref(Cycle()) for _ in range(100)]
    alive += [{"k": [i]} for i in range(60000)]
    # The collector is turned on just before the young collection: on here, the
    # next allocation would collect all of it first.
    return alive, garbage

switch = sys.getswitchinterval()
sys.setswitchinterval(0.0005)
)",
             ns);
    py::module_ gc = py::module_::import("gc");
    py::object is_tracked = gc.attr("is_tracked");
    for (const char *action :
         {"quiet", "allocating", "collecting", "collecting all, then allocating", "freezing, then allocating"}) {
        py::tuple made = ns["young"]();
        py::object program = ns["Program"](action, made[0][py::int_(0)], made[0][py::int_(-1)]);
        bool then_allocating = std::string(action).find("then allocating") != std::string::npos;
        if (then_allocating) py::exec("sys.setswitchinterval(0.00005)", ns);  // turns while the taking is under way
        PyGC_Enable();  // with no allocation that could start a collection before it
        trellic::utils::collect_young();
        if (then_allocating) py::exec("sys.setswitchinterval(0.0005)", ns);
        program.attr("stop") = true;
        {
            py::gil_scoped_release released;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        program.attr("thread").attr("join")();
        size_t untracked = 0;
        for (py::handle item : made[0]) untracked += !is_tracked(item).cast<bool>();
        for (py::handle item : program.attr("made")) untracked += !is_tracked(item).cast<bool>();
        EXPECT_EQ(untracked, 0u) << action;
        EXPECT_EQ(program.attr("seen_untracked").cast<long>(), 0) << action;
        if (std::string(action).rfind("freezing", 0) == 0) {  // what it froze stays until it lets it go
            gc.attr("unfreeze")();
            gc.attr("collect")();
        }
        size_t left = 0;
        for (py::handle ref : made[1]) left += !ref().is_none();
        EXPECT_EQ(left, 0u) << action;
        if (std::string(action) != "quiet") {
            EXPECT_GT(program.attr("turns").cast<long>(), 1) << action;
        }
        // What the program made in its turns is collected by the collector's own next collection.
        gc.attr("collect")();
        for (py::handle ref : program.attr("cycles")) left += !ref().is_none();
        EXPECT_EQ(left, 0u) << action;
    }
    py::exec("sys.setswitchinterval(switch)", ns);
}

// A tuple that a program's thread is filling from an iterator when the young
// collection starts is left to that thread: the interpreter grows it in place,
// which it may only while nothing else holds it, and the collection's turns
// come while the thread is still filling it.
TEST(Collector, ATupleThatAThreadIsFillingIsLeftToIt) {
    py::dict ns;
    py::exec(R"(
import gc, sys, threading

class Builder:
    def __init__(self):
        self.stop, self.built, self.errors = False, 0, []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
    def run(self):
        while not self.stop:
            try:
                tuple(i for i in range(20000))
                self.built += 1
            except SystemError as e:
                self.errors.append(repr(e))

def older_collection_due():
    # The young collection then collects the middle generation first, with a
    # turn after it.
    gc.collect()
    gc.disable()
    gc.set_threshold(700, 1, 10)
    gc.collect(0)
    gc.collect(0)

switch, threshold = sys.getswitchinterval(), gc.get_threshold()
sys.setswitchinterval(0.0001)
builder = Builder()
)",
             ns);
    for (int round = 0; round < 20; ++round) {
        ns["older_collection_due"]();
        {
            py::gil_scoped_release released;  // the builder starts its next tuples, young
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        PyGC_Enable();
        trellic::utils::collect_young();
    }
    py::exec("builder.stop = True; builder.thread.join(); gc.set_threshold(*threshold); sys.setswitchinterval(switch)",
             ns);
    EXPECT_EQ(py::len(ns["builder"].attr("errors")), 0u) << std::string(py::repr(ns["builder"].attr("errors")));
    EXPECT_GT(ns["builder"].attr("built").cast<long>(), 0);
}

// What the young collection leaves with the collector (a tuple that holds what
// the collector tracks) stays young through the collection of the middle
// generation that it runs first, as what it takes out does: neither reaches the
// oldest generation, where it would wait for a full collection.
TEST(Collector, WhatTheYoungCollectionLeavesWithTheCollectorStaysYoung) {
    py::dict ns;
    py::exec(R"(
import gc

class Thing:
    pass

gc.collect()
gc.disable()
threshold = gc.get_threshold()
gc.set_threshold(700, 1, 10)
gc.collect(0)
gc.collect(0)  # the middle generation's collection is due
pair, thing = (Thing(), Thing()), Thing()
)",
             ns);
    PyGC_Enable();
    trellic::utils::collect_young();
    py::exec(R"(
oldest = [o is pair or o is thing for o in gc.get_objects(2)].count(True)
gc.set_threshold(*threshold)
)",
             ns);
    EXPECT_EQ(ns["oldest"].cast<long>(), 0);
}

// A large tuple or list let go of in pieces: its items go when nothing else
// holds it, and one that something else holds stays whole.
TEST(Collector, ALargeContainerLetGoOfInPiecesLosesItsItemsOnlyWhenNothingElseHoldsIt) {
    py::dict ns;
    py::exec(R"(
import weakref

class Item:
    pass

def made(kind, size):
    items = [Item() for _ in range(size)]
    return kind(items), [weakref.ref(i) for i in items]
)",
             ns);
    struct Case {
        const char *name;
        const char *kind;
        int size;
        bool kept_elsewhere;
    };
    for (const Case &c : {Case{"tuple", "tuple", 1000, false}, Case{"list", "list", 1000, false},
                          Case{"small tuple", "tuple", 10, false}, Case{"tuple held elsewhere", "tuple", 1000, true},
                          Case{"list held elsewhere", "list", 1000, true}}) {
        py::tuple pair = ns["made"](py::module_::import("builtins").attr(c.kind), c.size);
        py::object container = pair[0];
        py::list refs = pair[1];
        pair = py::tuple();
        py::object elsewhere = c.kept_elsewhere ? container : py::object();
        trellic::utils::release_in_pieces(std::move(container));
        size_t alive = 0;
        for (py::handle ref : refs) alive += !ref().is_none();
        EXPECT_EQ(alive, c.kept_elsewhere ? static_cast<size_t>(c.size) : 0u) << c.name;
        if (c.kept_elsewhere) {
            EXPECT_EQ(py::len(elsewhere), static_cast<size_t>(c.size)) << c.name;
            EXPECT_TRUE(py::module_::import("gc").attr("is_tracked")(elsewhere).cast<bool>()) << c.name;
        }
    }
}

// A container the tool never changes again leaves the collector's generations
// when nothing in it is tracked, as the collector judges a tuple.
TEST(Collector, ASealedContainerLeavesTheGenerationsOnlyWhenNothingInItIsTracked) {
    py::dict ns;
    py::exec(R"(
class Thing:
    pass

untracked_list = ["a", 1]
cases = [
    ("texts and numbers", ["x", 2, None, 1.5], True),
    ("an untracked container in it", [untracked_list], True),
    ("an object in it", ["x", Thing()], False),
    ("a dict of texts", {"a": "b"}, True),
    ("a dict with a list in it", {"a": ["b"]}, False),
    ("a set of texts", {"a", "b"}, True),
    ("not a container", Thing(), False),
]
)",
             ns);
    py::object is_tracked = py::module_::import("gc").attr("is_tracked");
    // Taken out first, the inner list makes its holder sealed.
    EXPECT_TRUE(trellic::utils::untrack_sealed(ns["untracked_list"]));
    for (py::handle c : ns["cases"]) {
        py::tuple t = c.cast<py::tuple>();
        std::string name = t[0].cast<std::string>();
        bool sealed = t[2].cast<bool>();
        EXPECT_EQ(trellic::utils::untrack_sealed(t[1]), sealed) << name;
        if (PyObject_IS_GC(t[1].ptr())) {
            EXPECT_EQ(is_tracked(t[1]).cast<bool>(), !sealed) << name;
        }
    }
}
