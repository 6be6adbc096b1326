// `FrameRecord`: one running frame of guarded code, as a node of the object tree.
//
// The record ties the live frame to the identity stamped on its code, to the
// module node of its file and to its block in the source model. Everything that
// comes from the stamp is read again on each access; only the file and the code
// name are taken when the record is made. Two records are equal when they stand
// for the same frame object.
#include <Python.h>

#include "trellic/core/record.h"
#include "trellic/frames/frame_reload_manager/index.h"
#include "trellic/frames/frames.h"
#include "trellic/objects/base.h"
#include "trellic/pyclass.h"
#include "trellic/submodules.h"
#include "trellic/utils/utils.h"

namespace trellic::frames {

namespace {

py::object frame_code(FrameRecordView self) { return self.frame().attr("f_code"); }

py::object record_metadata(py::object self) {
    py::object found = find_metadata(frame_code(self));
    if (found.is_none()) objects::raise_assertion();
    return found;
}

// The module node's source key (the module node calls it `source_symbol`).
py::object module_key(py::handle module) {
    py::object key = py::getattr(module, "source_node", py::none());
    return key.is_none() ? NodeView(module).source_symbol() : key;
}

void record_post_init(py::object self) {
    FrameRecordView record(self);
    py::object code = frame_code(record);
    // Made absolute against the current directory; nothing is normalised.
    record.set_path(utils::absolute_path(code.attr("co_filename")));
    record.set_func_name(code.attr("co_name"));
    NodeView(record).set_name(record.func_name());
}

}  // namespace

void define_frame_record(py::module_ &m) {
    py::object any = core::any_type();
    py::object none = py::none();
    py::object property = py::module_::import("builtins").attr("property");

    PyClass(m, "FrameRecord")
        .base(objects::base_class("BaseObject"))
        .doc("A running frame of guarded code: its module node, thread, line and stamped identity.")
        .attr("TYPE_NAME", py::str("Frame"))
        .field("py_obj", any)
        .field("frame_reload_manager", any)
        .field("thread_id", any)
        .field("last_f_lineno", any)
        .field("old_source", any, core::late_field(none))
        .field("new_source", any, core::late_field(none))
        .field("restarted", any, core::late_field(py::bool_(false)))
        .field("path", any, core::unset_field())
        .field("func_name", any, core::unset_field())
        .def("__post_init__", &record_post_init)
        .def("__hash__", [](py::object self) { return py::hash(FrameRecordView(self).frame()); })
        .def("__eq__",
             [](py::object self, py::object other) {
                 py::object cls = reload_module().attr("FrameRecord");
                 if (PyObject_IsInstance(other.ptr(), cls.ptr()) != 1) return false;
                 return FrameRecordView(other).frame().equal(FrameRecordView(self).frame());
             })
        .attr("code", property(py::cpp_function(
                                            [](py::object self) {
                                                return reload_module().attr("CodeStamper")(
                                                    py::arg("py_obj") = frame_code(self));
                                            },
                                            py::name("code"))))
        .attr("metadata", property(py::cpp_function(&record_metadata, py::name("metadata"))))
        .attr("fullname", property(py::cpp_function(
                                                    [](py::object self) -> py::object {
                                                        return StampView(record_metadata(self)).fullname();
                                                    },
                                                    py::name("fullname"))))
        .attr("relative_name", property(py::cpp_function(
                                                              [](py::object self) -> py::object {
                                                                  return StampView(record_metadata(self)).relative_name();
                                                              },
                                                              py::name("relative_name"))))
        .attr("source_symbol",
              property(py::cpp_function(
                                             [](py::object self) -> py::object {
                                                 py::object name = self.attr("relative_name");
                                                 return module_key(FrameRecordView(self).module()).attr("lookup")(name);
                                             },
                                             py::name("source_symbol"))))
        .def("disable_trace", [](py::object self) { FrameRecordView(self).frame().attr("f_trace") = py::none(); })
        .dataclass(core::record_options());
}

}  // namespace trellic::frames
