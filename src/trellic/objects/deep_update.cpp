// The deep update: the new live object takes the old one's place wherever the
// program still refers to the old one. Every dictionary that the garbage
// collector reports as holding the old object, and every running frame whose
// local variables hold it, is rebound; one record per rebound entry lets the
// revert put the old object back.
//
// Under this interpreter a frame that runs on a thread's stack keeps its
// variables outside the collector's view, so the frames of every thread (and
// the frames of suspended generators and coroutines, which the collector
// reports as their owners) are looked at directly. A frame's `f_locals` is a
// snapshot taken at each read: a frame is rebound by editing the dictionary of
// one read and writing it back at once, with no Python code in between, and
// its revert reads the frame again first. A class's namespace is rebound
// through the class itself, so the interpreter's attribute caches see it.
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "trellic/objects/base.h"
#include "trellic/objects/internal.h"
#include "trellic/submodules.h"
#include "trellic/utils/frame.h"

namespace trellic::objects {

namespace {

// Whether the frame runs code from a file at or below the object tree's own
// directory (the directory of `objects.base`).
class ObjectsDirTest {
public:
    ObjectsDirTest() {
        py::object Path = py::module_::import("pathlib").attr("Path");
        path_ = Path;
        dir_ = Path(trellic::module_file("objects.base")).attr("parent");
    }
    bool operator()(py::handle frame) const {
        py::object filename = frame.attr("f_code").attr("co_filename");
        return path_(filename).attr("parents").contains(dir_);
    }

private:
    py::object path_, dir_;
};

// The keys of the dictionary whose value is `obj` itself, in iteration order.
std::vector<py::object> keys_holding(PyObject *dict, PyObject *obj) {
    std::vector<py::object> keys;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (value == obj) keys.push_back(py::reinterpret_borrow<py::object>(key));
    return keys;
}

py::object frame_locals(py::handle frame) { return frame.attr("f_locals"); }

bool locals_hold(py::handle frame, py::handle obj) {
    py::object locals = frame_locals(frame);
    if (!PyDict_Check(locals.ptr())) {
        for (auto item : locals.attr("values")())
            if (item.ptr() == obj.ptr()) return true;
        return false;
    }
    return !keys_holding(locals.ptr(), obj.ptr()).empty();
}

// The suspended frame of a generator, coroutine or async generator, or None.
py::object suspended_frame(py::handle owner) {
    const char *attr = nullptr;
    if (PyGen_Check(owner.ptr())) attr = "gi_frame";
    else if (PyCoro_CheckExact(owner.ptr())) attr = "cr_frame";
    else if (PyAsyncGen_CheckExact(owner.ptr())) attr = "ag_frame";
    if (!attr) return py::object();
    py::object frame = owner.attr(attr);
    return frame.is_none() ? py::object() : frame;
}

// The dictionary a referrer stands for: itself, or an instance's attribute map
// (reading `__dict__` of such an instance makes the interpreter create it).
py::object attribute_dict(py::handle r) {
    if (PyDict_Check(r.ptr())) return py::reinterpret_borrow<py::object>(r);
    if (PyFrame_Check(r.ptr()) || PyType_Check(r.ptr())) return py::object();
    if (!(Py_TYPE(r.ptr())->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return py::object();
    PyObject *dict = PyObject_GenericGetDict(r.ptr(), nullptr);
    if (!dict) {
        clear_ordinary_error();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(dict);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The classes among `dicts`' owners: class namespaces are rebound through the class.
std::unordered_map<PyObject *, py::object> class_owners(const std::vector<py::object> &dicts) {
    std::unordered_map<PyObject *, py::object> owners;
    std::vector<py::object> candidates;
    for (const py::object &d : dicts)
        if (PyDict_GetItemString(d.ptr(), "__module__") != nullptr) candidates.push_back(d);
    if (candidates.empty()) return owners;
    std::unordered_set<PyObject *> wanted;
    py::tuple args(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        args[i] = candidates[i];
        wanted.insert(candidates[i].ptr());
    }
    py::object found = py::module_::import("gc").attr("get_referrers")(*args);
    for (py::handle item : found) {
        if (!PyType_Check(item.ptr())) continue;
        PyObject *dict = reinterpret_cast<PyTypeObject *>(item.ptr())->tp_dict;
        if (dict && wanted.count(dict)) owners[dict] = py::reinterpret_borrow<py::object>(item);
    }
    return owners;
}

}  // namespace

py::list collect_referrers(py::handle obj) {
    ObjectsDirTest own_frame;
    py::list out;
    std::unordered_set<PyObject *> seen;
    auto take = [&](py::handle item) {
        if (seen.insert(item.ptr()).second) out.append(item);
    };
    py::object referrers = py::module_::import("gc").attr("get_referrers")(obj);
    for (py::handle r : referrers) {
        if (PyFrame_Check(r.ptr())) {
            if (!own_frame(r)) take(r);
            continue;
        }
        py::object frame = suspended_frame(r);
        if (frame) {
            if (!own_frame(frame)) take(frame);
            continue;
        }
        take(r);
    }
    // Frames running on a thread's stack: their variables are not seen by the collector.
    py::object frames = py::module_::import("sys").attr("_current_frames")();
    for (py::handle top : frames.attr("values")()) {
        for (py::object f = py::reinterpret_borrow<py::object>(top); !f.is_none(); f = f.attr("f_back")) {
            if (seen.count(f.ptr()) || own_frame(f)) continue;
            if (locals_hold(f, obj)) take(f);
        }
    }
    return out;
}

void patch_referrers(py::handle action, py::handle old, py::handle new_) {
    py::object self = py::reinterpret_borrow<py::object>(action);
    py::list referrers = self.attr("collect_referrers")(old);
    py::object ReferrerPatch = self.attr("ReferrerPatch");
    py::list patches = self.attr("patches");

    // Dictionaries to rebind: dictionary referrers, and the attribute maps of
    // instances whose attributes the interpreter keeps inline until asked.
    std::vector<std::pair<py::object, py::object>> mappings;  // (referrer, dictionary), by referrer
    std::vector<py::object> dicts;
    for (py::handle r : referrers) {
        py::object dict = attribute_dict(r);
        if (dict) dicts.push_back(dict);
        mappings.emplace_back(py::reinterpret_borrow<py::object>(r), dict);
    }
    std::unordered_map<PyObject *, py::object> owners = class_owners(dicts);

    for (auto &[r, dict] : mappings) {
        if (dict) {
            auto owner = owners.find(dict.ptr());
            for (const py::object &key : keys_holding(dict.ptr(), old.ptr())) {
                // Python code ran since the scan (records are made between entries).
                if (PyDict_GetItemWithError(dict.ptr(), key.ptr()) != old.ptr()) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    continue;
                }
                py::object holder = r;
                if (owner != owners.end() && PyUnicode_Check(key.ptr())) {
                    holder = owner->second;
                    if (PyObject_SetAttr(holder.ptr(), key.ptr(), new_.ptr()) < 0) throw py::error_already_set();
                } else {
                    set_item(dict, key, new_);
                }
                patches.append(ReferrerPatch(holder, dict, key, old, self));
            }
        } else if (PyFrame_Check(r.ptr())) {
            py::object mapping = frame_locals(r);
            std::vector<py::object> keys;
            if (PyDict_Check(mapping.ptr())) keys = keys_holding(mapping.ptr(), old.ptr());
            std::vector<py::object> records;
            for (const py::object &key : keys) records.push_back(ReferrerPatch(r, mapping, key, old, self));
            // From the fresh read to the write-back no Python code runs, so the
            // frame's thread cannot change its variables in between.
            py::object fresh = frame_locals(r);
            std::vector<py::object> rebound;
            if (PyDict_Check(fresh.ptr())) {
                for (py::object &record : records) {
                    py::object key = record.attr("sym");
                    PyObject *now = PyDict_GetItemWithError(fresh.ptr(), key.ptr());
                    if (now != old.ptr()) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        continue;
                    }
                    if (PyDict_SetItem(fresh.ptr(), key.ptr(), new_.ptr()) < 0) throw py::error_already_set();
                    rebound.push_back(record);
                }
            }
            utils::locals_to_fast(r);
            for (py::object &record : rebound) {
                if (!fresh.is(mapping)) record.attr("mapping") = fresh;
                patches.append(record);
            }
        }
    }
}

void undo_referrer_patch(py::handle patch) {
    py::object p = py::reinterpret_borrow<py::object>(patch);
    py::object holder = p.attr("py_obj"), mapping = p.attr("mapping");
    py::object key = p.attr("sym"), value = p.attr("value");
    if (PyFrame_Check(holder.ptr())) {
        py::object fresh = frame_locals(holder);
        set_item(fresh, key, value);
        utils::locals_to_fast(holder);
        return;
    }
    if (PyType_Check(holder.ptr()) && PyUnicode_Check(key.ptr())) {
        if (PyObject_SetAttr(holder.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    set_item(mapping, key, value);
}

}  // namespace trellic::objects
