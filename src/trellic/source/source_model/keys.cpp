// The key tree: Info records and source symbols, their stored form, and the head of
// the `source_model` module (FileLines, BaseInfo, SourceSymbol, SourceTreeError).
#include <algorithm>
#include <map>
#include <numeric>

#include <pybind11/stl.h>

#include "trellic/interop/interop.h"
#include "trellic/pyclass.h"
#include "trellic/source/source_model.h"
#include "trellic/source/source_model/index.h"
#include "trellic/submodules.h"

namespace trellic::source {

// Keeps a tree of named symbols, each owning its children and holding a record of its place in a
// source file, and exposes it to Python. Children sit in an ordered list with two indexes into it,
// by short name and by full name; edits to the list must keep both in step. Saving turns a key and
// its subtree into nested tuples, and loading rebuilds them through factories found by record
// name, so a record's factory has to be registered before its stored form is read. define_keys
// fills in the module: it binds the classes, registers the factories of BaseInfo and SourceSymbol,
// and sets up the error type that the raise and match helpers share.
const char *const FOREIGNER_TYPE_NAME = "Foreigner";

namespace {

// Null until define_keys has run. The reference is released there and not dropped here, so the
// pointer stays usable for raising and matching.
PyObject *source_tree_error_type = nullptr;  // created once, kept for the process

// Held in a function so that the map is built on first use; a registration made during static
// initialisation then does not depend on the order in which source files are initialised.
std::map<std::string, InfoFactory> &info_records() {
    static std::map<std::string, InfoFactory> records;
    return records;
}

std::map<std::string, KeyFactory> &key_records() {
    static std::map<std::string, KeyFactory> records;
    return records;
}

long integer_of(py::handle value, const char *what) {
    // Python's bool is a subclass of int, so True would pass the first test and load as 1; the
    // second test turns it away.
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::value_error(std::string("stored ") + what + " is not an integer");
    return value.cast<long>();
}

}  // namespace

// ---------------------------------------------------------------- errors

void fail_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void raise_source_tree_error() {
    check(source_tree_error_type != nullptr);
    PyErr_SetNone(source_tree_error_type);
    throw py::error_already_set();
}

// Before the type exists the answer is false for whatever error comes in, so this can be called at
// any time, unlike raise_source_tree_error, which needs the type.
bool is_source_tree_error(const py::error_already_set &error) {
    return source_tree_error_type && error.matches(source_tree_error_type);
}

void raise_unset(const char *field) { throw py::attribute_error(field); }

std::string stored_text(py::handle value, const char *what) {
    if (!py::isinstance<py::str>(value)) throw py::value_error(std::string("stored ") + what + " is not text");
    return value.cast<std::string>();
}

// ---------------------------------------------------------------- Info records

void BaseInfo::save_fields(py::dict &state) const {
    // An unset line is left out, not stored as a placeholder, so loading leaves it unset too. The
    // file's lines are not written here; set_file_lines can hand them to a whole restored tree at
    // once.
    if (lineno) state["lineno"] = *lineno;
}

// False means that the name is not a field of this record, and load_fields turns that into a
// ValueError. A value of the wrong type throws from the conversion instead.
bool BaseInfo::load_field(const std::string &name, py::handle value) {
    if (name == "file_lines") {
        file_lines = FileLines::from_python(value);
    } else if (name == "lineno") {
        lineno = integer_of(value, "lineno");
    } else {
        return false;
    }
    return true;
}

void BaseInfo::load_fields(const py::dict &state) {
    for (auto item : state) {
        std::string name = stored_text(item.first, "field name");
        if (!load_field(name, item.second)) throw py::value_error("unknown field " + name + " in a stored record");
    }
}

bool BaseInfo::same_fields(const BaseInfo &other) const {
    // The pointer test comes first because records of one file can share a FileLines, which spares
    // comparing the whole text. Two separate copies with the same text still count as equal.
    bool same_lines = file_lines == other.file_lines || file_lines->text == other.file_lines->text;
    return same_lines && lineno == other.lineno;
}

// Registering a name again replaces its factory, so running the module's definitions twice leaves
// one entry for each name.
void register_info_record(const char *name, InfoFactory factory) { info_records()[name] = factory; }

InfoPtr new_info_record(const std::string &name) {
    auto it = info_records().find(name);
    if (it == info_records().end()) throw py::value_error("unknown record " + name);
    return it->second();
}

// ---------------------------------------------------------------- keys

void SourceSymbol::init(std::string name_, std::string fullname_, InfoPtr info_, std::string origin_) {
    check(info_ != nullptr);
    name = std::move(name_);
    fullname = std::move(fullname_);
    info = std::move(info_);
    origin = std::move(origin_);
    // Reads the member, not the parameter, which has been moved from by now. clone later
    // overwrites this value to keep the name of the symbol it copied.
    original = fullname;
}

KeyPtr SourceSymbol::child(const std::string &child_name) const {
    settle();
    auto it = index_.find(child_name);
    return it == index_.end() ? nullptr : children_[it->second];
}

// Adds a key under three rules. A full name already present wins, and the new key is dropped with
// its parent untouched. A short name already present under another full name has its slot taken
// over, so the order of the children stays. Otherwise the key goes at the end.
void SourceSymbol::append_child(const KeyPtr &key) {
    check(key != nullptr);
    settle();
    if (by_fullname_.count(key->fullname)) return;
    auto it = index_.find(key->name);
    if (it != index_.end()) {
        // The old full name is read out of the slot, so it has to be erased before the slot is
        // overwritten; afterwards the stale entry could no longer be found this way.
        by_fullname_.erase(children_[it->second]->fullname);
        children_[it->second] = key;
        by_fullname_[key->fullname] = it->second;
    } else {
        // The size before the push is the position the new child will get, so both indexes are
        // filled first.
        index_.emplace(key->name, children_.size());
        by_fullname_.emplace(key->fullname, children_.size());
        children_.push_back(key);
    }
    // The link upwards is weak because the parent owns its children; a strong one would form a
    // cycle that is never freed.
    key->parent = weak_from_this();
}

// Like append_child, but a full name already present can be replaced when both definitions carry
// the same non-zero body number. With f present from body 7, a second f from body 7 takes its
// slot, while one from body 8 or body 0 is dropped. The key's body is set even when the key is
// then dropped.
void SourceSymbol::append_definition(const KeyPtr &key, std::uint64_t in_body) {
    check(key != nullptr);
    settle();
    key->body = in_body;
    auto it = by_fullname_.find(key->fullname);
    if (it == by_fullname_.end()) {
        append_child(key);
        return;
    }
    const KeyPtr &present = children_[it->second];
    if (in_body == 0 || present->body != in_body || present->name != key->name) return;
    // Neither index needs a change: the full name matched in the lookup, the short name was
    // compared above, and the position is the same.
    children_[it->second] = key;
    key->parent = weak_from_this();
}

// Takes over the other symbol's children and leaves it empty. Children held here before are put
// after them, unless their short or full name is taken. Holding a and b and adopting b and c gives
// b, c, a, with the adopted b. The result is true when at least one earlier child was kept.
bool SourceSymbol::adopt_children(SourceSymbol &other) {
    std::vector<KeyPtr> joined = std::move(children_);
    children_ = std::move(other.children_);
    index_ = std::move(other.index_);
    by_fullname_ = std::move(other.by_fullname_);
    // A moved-from container is valid but its contents are unspecified, so the other symbol is
    // cleared explicitly to leave its list and indexes empty together.
    other.children_.clear();
    other.index_.clear();
    other.by_fullname_.clear();
    for (const KeyPtr &c : children_) c->parent = weak_from_this();
    bool kept = false;
    for (const KeyPtr &c : joined) {
        if (index_.count(c->name) || by_fullname_.count(c->fullname)) continue;
        index_.emplace(c->name, children_.size());
        by_fullname_.emplace(c->fullname, children_.size());
        children_.push_back(c);
        kept = true;
    }
    return kept;
}

// Needed whenever positions in the list change as a whole, since both indexes store positions and
// not pointers.
void SourceSymbol::reindex() {
    index_.clear();
    by_fullname_.clear();
    for (size_t i = 0; i < children_.size(); ++i) {
        index_[children_[i]->name] = i;
        by_fullname_[children_[i]->fullname] = i;
    }
}

void SourceSymbol::sort_children() {
    settle();
    if (children_.empty()) return;
    std::vector<long> lines;
    lines.reserve(children_.size());
    for (const KeyPtr &c : children_) lines.push_back(c->info->line());
    std::vector<size_t> order(children_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lines[a] < lines[b]; });
    std::vector<KeyPtr> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) sorted.push_back(children_[i]);
    children_ = std::move(sorted);
    reindex();
    for (const KeyPtr &c : children_) c->sort_children();
}

// Walks down one short name at a time, starting among this symbol's children, so the path must not
// include this symbol's own name. A missing step ends the walk with null.
KeyPtr SourceSymbol::lookup(std::string_view dotted) const {
    const SourceSymbol *at = this;
    KeyPtr found;
    for (const std::string &part : split_dotted(dotted)) {
        found = at->child(part);
        if (!found) return nullptr;
        at = found.get();
    }
    return found;
}

// The whole subtree ends up pointing at one shared FileLines, not at copies.
void SourceSymbol::set_file_lines(const LinesPtr &lines) {
    settle();
    info->file_lines = lines;
    for (const KeyPtr &c : children_) c->set_file_lines(lines);
}

// Climbs until a parent link is empty or its target has been freed, so a key that outlives its
// parent counts as its own root. The key must already be owned by a shared pointer, or
// shared_from_this throws.
KeyPtr SourceSymbol::root() {
    KeyPtr at = shared_from_this();
    while (KeyPtr up = at->parent.lock()) at = up;
    return at;
}

std::string SourceSymbol::relative_name() {
    KeyPtr top = root();
    if (top.get() == this) return "";
    const std::string &prefix = top->fullname;
    // The dot test keeps a mere common prefix from matching. Under the root pkg.mod, pkg.mod.Cls.f
    // gives Cls.f, but pkg.module2 has a u where the dot should be and is returned whole. The size
    // test comes first so that the index stays in range.
    if (fullname.size() > prefix.size() && fullname.compare(0, prefix.size(), prefix) == 0 &&
        fullname[prefix.size()] == '.')
        return fullname.substr(prefix.size() + 1);
    return fullname;  // not below its root's name: left whole
}

bool SourceSymbol::is_foreign() const { return origin == FOREIGNER_TYPE_NAME; }

// Copies the symbol alone, without its children, and gives it a plain BaseInfo that shares the
// file's lines. The copy points to its new parent but is not added to that parent's children; that
// is left to the caller.
KeyPtr SourceSymbol::clone(const KeyPtr &new_parent, long line, std::string new_origin) const {
    check(new_parent != nullptr);
    auto copy_info = std::make_shared<BaseInfo>(info->file_lines);
    copy_info->lineno = line;
    auto copy = make_key_record<SourceSymbol>(name, new_parent->fullname + "." + name, copy_info, std::move(new_origin));
    copy->parent = new_parent;
    // Carried over so that the copy still tells where it came from: a.f cloned under b has the
    // full name b.f, but its original stays what it was in a.f.
    copy->original = original;
    return copy;
}

py::tuple SourceSymbol::save() const {
    settle();
    py::dict info_state;
    info->save_fields(info_state);
    py::list kids;
    for (const KeyPtr &c : children_) kids.append(c->save());
    // load_common reads these nine items by position and restore checks their count, so a change
    // of order or number has to be made in all three places. The parent is not among them, because
    // append_child sets it again on loading.
    return py::make_tuple(record_name(), name, fullname, original, origin, in_main_block,
                          py::make_tuple(info->record_name(), info_state), kids, save_extra());
}

void SourceSymbol::load_common(const py::tuple &state) {
    name = stored_text(state[1], "name");
    fullname = stored_text(state[2], "fullname");
    original = stored_text(state[3], "original");
    origin = stored_text(state[4], "origin");
    if (!py::isinstance<py::bool_>(state[5])) throw py::value_error("stored in_main_block is not a bool");
    in_main_block = state[5].cast<bool>();
    py::object info_state = state[6];
    // The length is tested before item 1 is read, so a short tuple ends in this ValueError and not
    // in an index error.
    if (!py::isinstance<py::tuple>(info_state) || py::len(info_state) != 2 ||
        !py::isinstance<py::dict>(info_state[py::int_(1)]))
        throw py::value_error("stored info is malformed");
    info = new_info_record(stored_text(info_state[py::int_(0)], "record name"));
    info->load_fields(info_state[py::int_(1)].cast<py::dict>());
    if (!py::isinstance<py::list>(state[7])) throw py::value_error("stored children are malformed");
    // Each child is rebuilt with its own subtree before it is attached. Going through append_child
    // fills the indexes and parent links, which the stored form lacks, and applies the same rules
    // on duplicate names.
    for (py::handle child_state : state[7]) append_child(restore(child_state));
    // Runs last, so it can rely on the names, the info and the children being in place.
    load_extra(state[8]);
}

KeyPtr SourceSymbol::restore(py::handle state) {
    if (!py::isinstance<py::tuple>(state) || py::len(state) != 9) throw py::value_error("stored key is malformed");
    py::tuple t = py::reinterpret_borrow<py::tuple>(state);
    // The record name picks the factory, so the key has its right type before its fields are read.
    // It is already held by a shared pointer here, which load_common needs in order to give the
    // children a link back to it.
    KeyPtr key = new_key_record(stored_text(t[0], "record name"));
    key->load_common(t);
    return key;
}

void register_key_record(const char *name, KeyFactory factory) { key_records()[name] = factory; }

KeyPtr new_key_record(const std::string &name) {
    auto it = key_records().find(name);
    if (it == key_records().end()) throw py::value_error("unknown record " + name);
    return it->second();
}

// Gives the C++ record behind a Python object, or null when the object is not one. The pointer is
// borrowed and good only while the object lives.
const SourceSymbol *key_of(py::handle obj) {
    // The record class is bound by the source model module's body: before that
    // module is first imported no object is a record (a tree built of a module
    // the source model has not read yet).
    static const py::detail::type_info *binding = nullptr;
    // Only a successful lookup is kept. While the class is unbound the pointer stays null, so the
    // next call looks again.
    if (!binding && !(binding = py::detail::get_type_info(typeid(SourceSymbol)))) return nullptr;
    // Instances of subclasses pass as well. A negative result means that the check itself raised,
    // and that Python error is passed on.
    int is = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject *>(binding->type));
    if (is < 0) throw py::error_already_set();
    if (!is) return nullptr;
    py::detail::type_caster_generic caster(binding);
    if (!caster.load(obj, true) || !caster.value) throw py::reference_cast_error();
    return static_cast<const SourceSymbol *>(caster.value);
}

// Reads the two names straight from the record when its type still uses the record class's own
// accessors. A subclass that overrides either one, or an object that is no record, goes through
// ordinary attribute access, so overrides are respected.
std::pair<std::string, std::string> key_names(py::handle obj) {
    static PyObject *const fullname = PyUnicode_InternFromString("fullname"),
                           *const relative = PyUnicode_InternFromString("relative_name");
    if (const SourceSymbol *key = key_of(obj)) {  // (so the record class is bound)
        // The record class's own accessors of the two names (kept with the class).
        static const auto own = [] {
            // _PyType_Lookup returns borrowed references. Each is turned into an owned one and
            // released, so the accessors stay alive and comparing their addresses later remains
            // meaningful.
            auto *record = py::detail::get_type_info(typeid(SourceSymbol), true)->type;
            return std::make_pair(py::reinterpret_borrow<py::object>(_PyType_Lookup(record, fullname)).release().ptr(),
                                  py::reinterpret_borrow<py::object>(_PyType_Lookup(record, relative)).release().ptr());
        }();
        PyTypeObject *type = Py_TYPE(obj.ptr());
        if (own.first && own.second && _PyType_Lookup(type, fullname) == own.first &&
            _PyType_Lookup(type, relative) == own.second)  // (data descriptors: an instance's own dict never counts)
            return {key->fullname, const_cast<SourceSymbol *>(key)->relative_name()};
    }
    return {trellic::text_of(obj.attr("fullname")), trellic::text_of(obj.attr("relative_name"))};
}

// ---------------------------------------------------------------- Python side

namespace {

// Builds a new dict at each call, in child order. Adding to or deleting from it does not change
// the tree, though its values are the tree's own keys.
py::dict children_dict(const SourceSymbol &self) {
    py::dict out;
    for (const KeyPtr &c : self.children()) out[py::str(c->name)] = c;
    return out;
}

// Builds each path from short names below the given start, not from the stored full names, and
// enters a symbol before its descendants.
void collect_descendants(const SourceSymbol &self, const std::string &path, py::dict &out) {
    for (const KeyPtr &c : self.children()) {
        std::string dotted = path + "." + c->name;
        out[py::str(dotted)] = c;
        collect_descendants(*c, dotted, out);
    }
}

py::dict descendants(const SourceSymbol &self, const std::string &path) {
    py::dict out;
    collect_descendants(self, path.empty() ? self.fullname : path, out);
    return out;
}

py::dict relative_descendants(const SourceSymbol &self) {
    py::dict out;
    // The extra one is for the dot. For a symbol a.b the cut is 4, so a.b.C.f becomes C.f.
    size_t cut = self.fullname.size() + 1;
    for (auto item : descendants(self, "")) {
        std::string dotted = item.first.cast<std::string>();
        out[py::str(dotted.size() > cut ? dotted.substr(cut) : std::string())] = item.second;
    }
    return out;
}

py::object sequence_item(const FileLines &self, py::handle index) {
    if (py::isinstance<py::slice>(index)) {
        size_t start, stop, step, length;
        if (!index.cast<py::slice>().compute(self.size(), &start, &stop, &step, &length))
            throw py::error_already_set();
        py::list out(length);
        // compute has already clipped the slice to the lines there are, so no range check is
        // needed. A negative step arrives as a huge unsigned number and works by wrapping round:
        // reversing three lines visits 2, 1, 0.
        for (size_t i = 0; i < length; ++i, start += step) out[i] = py::str(self.text[start]);
        return std::move(out);
    }
    auto i = index.cast<std::int64_t>();
    // Negative indexes count from the end, as in Python. With three lines, -1 becomes 2, while -4
    // becomes -1 and fails the range check below.
    if (i < 0) i += static_cast<std::int64_t>(self.size());
    if (i < 0 || i >= static_cast<std::int64_t>(self.size())) throw py::index_error("line index out of range");
    return py::str(self.text[i]);
}

}  // namespace

void bind_info_common(py::handle cls, InfoFactory factory, const char *record_name) {
    register_info_record(record_name, factory);
    py::cpp_function eq(
        [](py::handle self, py::handle other) -> py::object {
            // The types must match exactly, so a record never equals one of a subclass through
            // this method. NotImplemented, unlike False, lets Python try the other operand's
            // comparison.
            if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(self.cast<const BaseInfo &>().same_fields(other.cast<const BaseInfo &>()));
        },
        py::name("__eq__"), py::is_method(cls), py::arg("other"));
    py::setattr(cls, "__eq__", eq);
    // Setting __eq__ on a finished class does not remove the inherited hash, so that is done here:
    // records compare by fields that can change, which makes them unfit as dict keys.
    py::setattr(cls, "__hash__", py::none());
}

void bind_key_common(py::handle, KeyFactory factory, const char *record_name) {
    register_key_record(record_name, factory);
}

void define_keys(py::module_ &m) {
    bind_class<FileLines, std::shared_ptr<FileLines>>(m, "FileLines", [](auto &cls) {
        cls.doc() = "The lines of one source file, each with its line end; shared by its Info records.";
        cls.def(py::init([](py::handle lines) { return FileLines::from_python(lines); }), py::arg("lines"))
            .def("__len__", &FileLines::size)
            .def("__getitem__", &sequence_item)
            .def("__iter__", [](const FileLines &self) { return py::iter(self.slice(0, self.size())); })
            .def("__eq__",
                 [](const FileLines &self, py::handle other) -> py::object {
                     // Two FileLines compare their text directly. A list or tuple is compared as a
                     // list, since in Python a list never equals a tuple even with the same items.
                     if (py::isinstance<FileLines>(other)) return py::bool_(self.text == other.cast<const FileLines &>().text);
                     if (py::isinstance<py::list>(other) || py::isinstance<py::tuple>(other))
                         return py::bool_(self.slice(0, self.size()).equal(py::list(py::reinterpret_borrow<py::object>(other))));
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 })
            .def("__repr__", [](const FileLines &self) { return py::repr(self.slice(0, self.size())); })
            .def(py::pickle([](const FileLines &self) { return self.slice(0, self.size()); },
                            [](py::list lines) { return FileLines::from_python(lines); }));
        cls.attr("__hash__") = py::none();
    });

    bind_class<BaseInfo, std::shared_ptr<BaseInfo>>(m, "BaseInfo", [](auto &cls) {
        add_info_members<BaseInfo>(cls);
        cls.def_property(
               "file_lines", [](const BaseInfo &self) { return self.file_lines; },
               [](BaseInfo &self, py::handle lines) { self.file_lines = FileLines::from_python(lines); })
            .def_property(
                "lineno", [](const BaseInfo &self) { return self.line(); },
                [](BaseInfo &self, long line) { self.lineno = line; });
        bind_info_common(cls, []() -> InfoPtr { return std::make_shared<BaseInfo>(); }, "BaseInfo");
    });

    bind_class<SourceSymbol, std::shared_ptr<SourceSymbol>>(m, "SourceSymbol", [](auto &cls) {
        add_key_members<SourceSymbol>(cls);
        bind_key_common(cls, []() -> KeyPtr { return std::make_shared<SourceSymbol>(); }, "SourceSymbol");
        cls.def_readwrite("name", &SourceSymbol::name)
            .def_readwrite("fullname", &SourceSymbol::fullname)
            .def_property(
                "info", [](const SourceSymbol &self) { return self.info; },
                [](SourceSymbol &self, InfoPtr info) {
                    // None reaches the setter as a null pointer. It is refused because sorting,
                    // saving and cloning use the info without testing it.
                    if (!info) throw py::type_error("info must be an Info record");
                    self.info = std::move(info);
                })
            .def_readwrite("original", &SourceSymbol::original)
            .def_readwrite("origin", &SourceSymbol::origin)
            .def_property_readonly("children", &children_dict)
            .def_readwrite("in_main_block", &SourceSymbol::in_main_block)
            .def_property(
                "parent", [](const SourceSymbol &self) { return self.parent.lock(); },
                [](SourceSymbol &self, KeyPtr parent) { self.parent = parent; })
            .def("sort_children", &SourceSymbol::sort_children)
            .def("lookup", [](const SourceSymbol &self, std::string_view dotted) { return self.lookup(dotted); },
                 py::arg("fullname"))
            .def("__eq__",
                 [](const SourceSymbol &self, py::handle other) {
                     // The type test guards the cast, so comparing with an unrelated object gives
                     // False and does not throw.
                     return py::isinstance<SourceSymbol>(other) && self.equals(other.cast<const SourceSymbol &>());
                 })
            .def("set_file_lines",
                 [](SourceSymbol &self, py::handle lines) { self.set_file_lines(FileLines::from_python(lines)); },
                 py::arg("file_lines"))
            .def_property_readonly("relative_name", &SourceSymbol::relative_name)
            .def_property_readonly("root", &SourceSymbol::root)
            .def_property_readonly("all_symbols", [](const SourceSymbol &self) { return descendants(self, ""); })
            .def_property_readonly("relative_symbols", &relative_descendants)
            .def("is_foreign", &SourceSymbol::is_foreign)
            .def("collect_descendants", &descendants, py::arg("path") = "")
            .def("collect_relative_descendants", &relative_descendants)
            .def(
                "append_child", [](SourceSymbol &self, const KeyPtr &key) { self.append_child(key); },
                py::arg("key").none(false))
            .def("__repr__", [](const SourceSymbol &self) { return self.fullname; })
            .def("__hash__", [](const SourceSymbol &self) { return py::hash(py::str(self.fullname)); })
            .def("clone", &SourceSymbol::clone, py::arg("new_parent").none(false), py::arg("line"), py::arg("origin"));
    });

    // If the definitions run again, the new module gets the existing class. A second class of the
    // same name would not match errors raised with the first.
    if (!source_tree_error_type) {
        py::object error = PyClass(m, "SourceTreeError")
                               .base(py::module_::import("builtins").attr("Exception"))
                               .doc("An import reached a module whose tree is being built.")
                               .build();
        source_tree_error_type = error.release().ptr();
    } else {
        m.attr("SourceTreeError") = py::handle(source_tree_error_type);
    }
    m.attr("FOREIGNER_TYPE_NAME") = FOREIGNER_TYPE_NAME;
}

}  // namespace trellic::source
