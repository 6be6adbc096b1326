// Nodes tied to the parsed source of their module. `SourcedContainer` gives a
// node the source symbol that stands for it; `SymbolicContainer` is a container
// (a module, a class) whose members come in the order of its source, after the
// members that the source does not define, so its children are built and
// compared in source order.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trellic/core/record.h"
#include "trellic/objects/base.h"
#include "trellic/objects/base/index.h"
#include "trellic/objects/internal.h"
#include "trellic/source/source_model.h"
#include "trellic/submodules.h"

namespace trellic::objects {

namespace {

py::object create_sourced(py::handle kind, py::handle sym, py::handle py_obj, py::handle container) {
    if (!is_instance(container, base_class("SymbolicContainer"))) return py::none();
    // The node's fields, as its constructor's keywords.
    static PyObject *const keywords =
        keyword_names({node_fields::module.text(), node_fields::py_obj.text(), node_fields::sym.text(),
                       node_fields::parent.text(), node_fields::source_symbol.text()});
    static PyObject *const source_symbol = node_fields::source_symbol.name(), *const lookup = interned("lookup"),
                           *const module = node_fields::module.name();
    py::object found = call(get_attr(get_attr(container, source_symbol), lookup), {py::str(sym)});
    return call(kind, {}, {get_attr(container, module), py_obj, sym, container, found}, keywords);
}

bool is_foreign_member(py::object self, py::object name) {
    py::object found = NodeView(self).source_symbol().attr("lookup")(name);
    if (found.is_none() || !truthy(found)) return true;
    return truthy(found.attr("is_foreign")());
}

// `in_source_order` for a model's key and a dictionary of text names, in C++
// (asked for each container of both trees on every save); false, with nothing
// made, for anything else. Text sorts by code points as its UTF-8 bytes do.
bool in_source_order_of_names(const source::SourceSymbol &symbol, py::handle members, py::dict &out) {
    if (!PyDict_CheckExact(members.ptr())) return false;
    std::vector<std::pair<PyObject *, PyObject *>> items;
    std::vector<std::string_view> names;
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(members.ptr(), &at, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) {  // a lone surrogate: compared as Python compares it
            PyErr_Clear();
            return false;
        }
        items.emplace_back(key, value);
        names.emplace_back(text, static_cast<size_t>(size));
    }
    std::unordered_map<std::string_view, long long> source_rank;
    long long index = 0;
    const auto &children = symbol.children();
    for (const source::KeyPtr &child : children)
        if (source_rank.emplace(child->name, (index + 1) * 10000).second) ++index;
    std::vector<size_t> sorted(items.size());
    for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    std::vector<std::pair<long long, size_t>> ranks(items.size());
    for (size_t position = 0; position < sorted.size(); ++position) {
        size_t i = sorted[position];
        auto found = source_rank.find(names[i]);
        ranks[i] = {found != source_rank.end() ? found->second : static_cast<long long>(position), i};
    }
    std::stable_sort(ranks.begin(), ranks.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &r : ranks)
        if (PyDict_SetItem(out.ptr(), items[r.second].first, items[r.second].second) < 0) throw py::error_already_set();
    return true;
}

// Names the source does not define first, in text order (ranks 0, 1, ...), then
// the source's names in source order (ranks 10000, 20000, ...).
py::dict in_source_order(py::object self, py::object members) {
    py::object symbol = NodeView(self).source_symbol();
    const source::SourceSymbol *key = source::key_of(symbol);
    if (key) {
        // A class's members come as the proxy of its dictionary: its copy is that dictionary's.
        py::object names = Py_IS_TYPE(members.ptr(), &PyDictProxy_Type) ? members.attr("copy")() : members;
        py::dict out;
        if (in_source_order_of_names(*key, names, out)) return out;
    }
    py::dict source_rank;
    long long index = 0;
    if (key) {
        // The names of the model's key, without the dictionary of wrapped keys
        // that its `children` makes; a name met again keeps its first place.
        for (const source::KeyPtr &child : key->children()) {
            py::str name(child->name);
            if (!source_rank.contains(name)) source_rank[name] = py::int_(++index * 10000);
        }
    } else {
        for (py::handle name : symbol.attr("children")) {
            ++index;
            if (!source_rank.contains(name)) source_rank[name] = py::int_(index * 10000);
        }
    }
    std::vector<py::object> keys, values;
    for (py::handle item : members.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        keys.push_back(pair[0]);
        values.push_back(pair[1]);
    }
    py::list sorted;
    for (auto &k : keys) sorted.append(k);
    if (PyList_Sort(sorted.ptr()) < 0) throw py::error_already_set();
    py::dict text_rank;
    long long position = 0;
    for (py::handle name : sorted) {
        if (!text_rank.contains(name)) text_rank[name] = py::int_(position);
        ++position;
    }
    std::vector<std::pair<long long, size_t>> ranks;
    for (size_t i = 0; i < keys.size(); ++i) {
        py::handle rank = source_rank.contains(keys[i]) ? source_rank[keys[i]] : text_rank[keys[i]];
        ranks.emplace_back(rank.cast<long long>(), i);
    }
    std::stable_sort(ranks.begin(), ranks.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    py::dict out;
    for (auto &r : ranks) out[keys[r.second]] = values[r.second];
    return out;
}

}  // namespace

bool look_up_key(py::handle root, py::handle dotted, std::shared_ptr<const source::SourceSymbol> &found) {
    if (!PyUnicode_Check(dotted.ptr())) return false;
    const source::SourceSymbol *key = source::key_of(root);
    if (!key) return false;
    found = key->lookup(text_of(dotted));
    return true;
}

void define_symbolic(py::module_ &m) {
    py::object ABC = py::module_::import("abc").attr("ABC");
    py::object any = core::any_type();

    Kind sourced(m, "SourcedContainer", {m.attr("Object"), ABC});
    sourced.create(&create_sourced);
    sourced.node().field("source_symbol", any);
    py::object SourcedContainer = sourced.build();

    Kind symbolic(m, "SymbolicContainer", {m.attr("Container"), SourcedContainer, ABC});
    const ClassRef &cls = symbolic.ref();
    symbolic.type_name("SymbolicContainer");
    symbolic.node()
        .field("source_symbol", any)
        .def("__post_init__", [cls](py::object self) { super_attr(cls, self, "__post_init__")(); })
        .def("is_foreign_member", &is_foreign_member, py::arg("name"))
        .def("in_source_order", &in_source_order, py::arg("members"))
        .def("members",
             [](py::object self) { return self.attr("in_source_order")(NodeView(self).py_obj().attr("__dict__")); })
        .def("__eq__", [](py::object self, py::object other) { return node_equals(self, other); });
    symbolic.build();
}

void define_base_exports(py::module_ &m) {
    py::list all;
    for (const char *name : {"Action", "Object", "Container", "Foreigner"}) all.append(name);
    m.attr("__all__") = all;
    publish_base_classes(m);
}

}  // namespace trellic::objects
