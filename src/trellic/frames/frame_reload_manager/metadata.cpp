// The identity stamped on guarded code objects, and the walk that stamps them.
//
// A stamp is one bytes constant appended to a code object's constants: the
// marker "__dm_frame_metadata__" followed by the pickle of a `FrameMetadata`
// (the block's full and relative name). Bytes survive `marshal`, so the stamp
// travels with the code through the on-disk code cache. Stamps are read back
// through an unpickler that accepts the record class and nothing else: a bytes
// literal of the user's code that happens to hold the marker can fail to load,
// but never runs anything.
//
// `CodeStamper` is a code tree whose nodes are the guarded code objects reached
// from the top through guarded code only; every other code object is a plain
// code-tree node, and nothing below it is stamped.
#include <Python.h>

#include <cstring>
#include <unordered_set>

#include "trellic/diagnostics/disk_cache.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/utils/code.h"

namespace trellic::frames {

namespace {

constexpr size_t kMarkerSize = sizeof("__dm_frame_metadata__") - 1;

py::object pickle() { return py::module_::import("pickle"); }

PyObject *consts_of(py::handle code) {
    if (!PyCode_Check(code.ptr())) return nullptr;
    return reinterpret_cast<PyCodeObject *>(code.ptr())->co_consts;  // borrowed
}

bool holds_marker(PyObject *constant) {
    if (!PyBytes_Check(constant)) return false;
    const char *data = PyBytes_AS_STRING(constant);
    Py_ssize_t size = PyBytes_GET_SIZE(constant);
    if (size < static_cast<Py_ssize_t>(kMarkerSize)) return false;
    return memmem(data, static_cast<size_t>(size), kMarker, kMarkerSize) != nullptr;
}

py::object load_stamp(py::handle payload) {
    py::object stream = py::module_::import("io").attr("BytesIO")(payload);
    return reload_module().attr("_StampUnpickler")(stream).attr("load")();
}

py::object code_tree_class() { return py::module_::import("kavesto.trellic.utils.code").attr("CodeTree"); }

py::object replace_consts(py::handle code, py::handle consts) {
    py::dict fields;
    fields["co_consts"] = py::reinterpret_borrow<py::tuple>(consts);
    return utils::replace_code_fields(code, fields);
}

void stamp_code(py::object self, py::object key) {
    utils::CodeTreeView tree(self);
    py::object code = tree.code();
    py::list consts(py::reinterpret_borrow<py::tuple>(consts_of(code)));
    py::object metadata = reload_module().attr("FrameMetadata")(py::arg("fullname") = key.attr("fullname"),
                                                                py::arg("relative_name") = key.attr("relative_name"));
    consts.append(metadata.attr("serialize_metadata")());
    tree.set_code(replace_consts(code, py::tuple(consts)));
}

// Post-order: each guarded child is stamped and rebuilt before its parent.
// Equal code objects among the constants share one node, stamped once.
void stamp_tree(py::object self, py::object table, std::unordered_set<PyObject *> &done) {
    py::object stamper = reload_module().attr("CodeStamper");
    utils::CodeTreeView tree(self);
    py::object key = py::reinterpret_borrow<py::dict>(table).attr("get")(tree.lineno());
    py::object code = tree.code();
    py::dict children = tree.children();
    py::tuple old(py::reinterpret_borrow<py::tuple>(consts_of(code)));
    py::tuple consts(old.size());
    for (size_t i = 0; i < old.size(); ++i) {
        py::object constant = old[i];
        PyObject *child = PyCode_Check(constant.ptr()) ? dict_item(children, constant) : nullptr;
        if (child && PyObject_IsInstance(child, stamper.ptr()) == 1) {
            if (done.insert(child).second) stamp_tree(py::reinterpret_borrow<py::object>(child), table, done);
            constant = utils::CodeTreeView(child).code();
        }
        consts[i] = constant;
    }
    tree.set_code(replace_consts(code, consts));
    if (!key.is_none()) self.attr("stamp_code")(key);
}

}  // namespace

py::object reload_module() { return trellic::import(kReloadModule); }

bool is_guarded_code(py::handle code) {
    PyObject *consts = consts_of(code);
    py::object holder;
    if (!consts) {
        holder = py::reinterpret_borrow<py::object>(code).attr("co_consts");
        consts = holder.ptr();
    }
    static PyObject *mode = PyUnicode_InternFromString(kModeVar);
    int found = PySequence_Contains(consts, mode);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object find_metadata(py::handle code) {
    PyObject *consts = consts_of(code);
    py::object holder;
    if (!consts) {
        holder = py::reinterpret_borrow<py::object>(code).attr("co_consts");
        consts = holder.ptr();
    }
    py::tuple items = py::reinterpret_borrow<py::tuple>(consts);
    for (size_t i = items.size(); i-- > 0;) {
        PyObject *constant = items[i].ptr();
        if (!holds_marker(constant)) continue;
        py::bytes payload(PyBytes_AS_STRING(constant) + kMarkerSize,
                          static_cast<size_t>(PyBytes_GET_SIZE(constant)) - kMarkerSize);
        return load_stamp(payload);
    }
    return py::none();
}

void define_frame_metadata(py::module_ &m) {
    py::object builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str");
    py::object classmethod = builtins.attr("classmethod");

    py::object FrameMetadata =
        PyClass(m, "FrameMetadata")
            .doc("The identity of the source block whose code object carries it: full and relative name.")
            .field("fullname", str)
            .field("relative_name", str)
            .attr("MARKER", py::bytes(kMarker))
            .def("__post_init__", [](py::object) {})
            .def("__hash__", [](py::object self) { return py::hash(StampView(self).fullname()); })
            .def("serialize_metadata",
                 [](py::object self) -> py::bytes {
                     py::bytes data = pickle().attr("dumps")(self);
                     return py::bytes(std::string(kMarker) + std::string(data));
                 })
            .def_classmethod("find_metadata", [](py::object, py::object code) { return find_metadata(code); },
                             py::arg("cls"), py::arg("code"))
            .dataclass();
    diagnostics::allow_pickled_class(FrameMetadata);

    // Loads stamps: the record class only. Made at the first stamp read (a
    // reload's), so that a start leaves `pickle` unloaded.
    make_at_first_read(m, "_StampUnpickler", [m] {
        return PyClass(m, "_StampUnpickler")
            .base(pickle().attr("Unpickler"))
            .def("find_class",
                 [](py::object, py::str module, py::str name) -> py::object {
                     py::object record = reload_module().attr("FrameMetadata");
                     if (module.equal(record.attr("__module__")) && name.equal(record.attr("__qualname__")))
                         return record;
                     PyErr_SetObject(pickle().attr("UnpicklingError").ptr(),
                                     py::str("frame stamps may not refer to " + std::string(module) + "." +
                                             std::string(name))
                                         .ptr());
                     throw py::error_already_set();
                 })
            .build();
    });

    py::object build = py::cpp_function(
        [](py::object cls, py::object code, py::kwargs kwargs) -> py::object {
            if (is_guarded_code(code)) return cls(code, **kwargs);
            return code_tree_class()(code, **kwargs);
        },
        py::name("build"));
    PyClass(m, "CodeStamper")
        .base(code_tree_class())
        .doc("The guarded code objects of a compiled module as a tree, stamped with the blocks they run.")
        .attr("build", classmethod(build))
        .attr("from_code", classmethod(build))
        .def("__hash__", [](py::object self) { return py::hash(utils::CodeTreeView(self).code()); })
        .def("__repr__", [](py::object self) -> py::object { return utils::CodeTreeView(self).fullname(); })
        .def("stamp_code", &stamp_code, py::arg("key"))
        .def(
            "stamp_tree",
            [](py::object self, py::object table) {
                std::unordered_set<PyObject *> done;
                stamp_tree(self, table, done);
            },
            py::arg("table"))
        .dataclass(py::dict(py::arg("eq") = false, py::arg("repr") = false));
}

}  // namespace trellic::frames
