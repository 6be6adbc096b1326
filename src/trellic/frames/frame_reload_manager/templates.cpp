// The guard texts and the builders that put them into a definition.
//
// A guard is source text: it is written from fixed pieces and the injector's
// names, parsed, moved to the definition's line and spliced into its body. The
// parsed form of each distinct text is kept, and every use gets its own copy on
// its own line, so a module with many functions parses each guard text once.
//
// A docstring stays the first statement of its body (and the module guard also
// comes after the `from __future__` imports), so injected code leaves
// `__doc__` and the compiler's rules for those statements as they were.
#include <Python.h>

#include <string>

#include "trellic/frames/frames.h"
#include "trellic/interop/interop.h"
#include "trellic/utils/ast_helpers.h"

namespace trellic::frames {

namespace {

std::string text_attr(py::handle obj, const char *name) { return py::str(obj.attr(name)); }

struct Names {
    std::string mode, mementos, indent, restart, drop;

    explicit Names(py::handle injector)
        : mode(text_attr(injector, "MODE_VAR")),
          mementos(text_attr(injector, "MEMENTOS_VAR")),
          indent(text_attr(injector, "INDENT")),
          restart(text_attr(injector.attr("FrameMode"), "Restart")),
          drop(text_attr(injector.attr("FrameMode"), "Drop")) {}
};

std::string joined_names(py::handle args, const char *field, std::string &out) {
    for (auto a : args.attr(field)) {
        if (!out.empty()) out += ", ";
        out += std::string(py::str(a.attr("arg")));
    }
    return out;
}

// The parsed statements of each guard text seen so far, by text. Bounded: a
// module with very many distinct signatures starts the table again.
py::dict &template_table() {
    static py::dict &table = immortal<py::dict>();
    return table;
}

py::list parsed_template(const std::string &text) {
    py::dict &table = template_table();
    py::str key(text);
    if (PyObject *found = dict_item(table, key)) return py::reinterpret_borrow<py::list>(found);
    if (py::len(table) >= 2048) table.clear();
    py::object tree = utils::parse_ast(key, py::str("<unknown>"), py::str("exec"));
    py::list body = tree.attr("body");
    table[key] = body;
    return body;
}

// Copies of the statements of `text`, every node on `line`.
py::list guard_statements(const std::string &text, long line) {
    return clone_at_line(parsed_template(text), line);
}

// `body` with `inserted` after its leading statements.
py::list spliced(py::handle body, const py::list &inserted, bool module_level) {
    py::list old = py::reinterpret_borrow<py::list>(body);
    size_t keep = leading_statements(old, module_level);
    py::list out;
    for (size_t i = 0; i < keep; ++i) out.append(old[i]);
    for (auto stmt : inserted) out.append(stmt);
    for (size_t i = keep; i < old.size(); ++i) out.append(old[i]);
    return out;
}

// A restart whose new code failed parks the frame: the thread sleeps until its
// position is changed from outside.
const char *const kParkLines =
    "        if __dm_result__.error:\n"
    "            while True:\n"
    "                __dm_sleep__()\n";

// Every guard opens with the switch (one builtin, off while nothing is being
// restarted and no plugin gives mementos); only with it on does the guard read
// its frame's mode.
const char *const kSwitchTest = "if __dm_active__ and '";

// `text` as the body of a test of the switch.
std::string switched(const std::string &text, const Names &n) {
    std::string out = "if __dm_active__:\n";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        out += n.indent + text.substr(start, end - start + 1);
        start = end + 1;
    }
    return out;
}

// The frame's memento list for its handler: the guard binds one only when the
// switch was on as the frame entered.
std::string bound_mementos(const Names &n, const char *scope) {
    return std::string(scope) + "().get('" + n.mementos + "', [])";
}

// A module or class body keeps its list only when a plugin gave a memento: an
// empty one would be an attribute of the module or class for everyone to see.
std::string kept_mementos(const Names &n, const std::string &indent, const char *builtin) {
    return indent + n.indent + n.mementos + " = " + builtin + "()\n" + indent + n.indent + "if not " + n.mementos +
           ": del " + n.mementos + "\n";
}

}  // namespace

py::str function_guard_text(py::handle injector, py::handle node) {
    Names n(injector);
    py::object args = node.attr("args");
    // Positional-only parameters come first among the positional ones; the values
    // that `*` and `**` parameters hold go along too, so the new code gets every
    // argument the frame holds.
    std::string positional;
    joined_names(args, "posonlyargs", positional);
    joined_names(args, "args", positional);
    py::object vararg = args.attr("vararg");
    if (!vararg.is_none()) positional += (positional.empty() ? "*" : ", *") + std::string(py::str(vararg.attr("arg")));
    std::string keywords;
    py::object kwarg = args.attr("kwarg");
    if (!kwarg.is_none()) keywords = "**" + std::string(py::str(kwarg.attr("arg")));
    for (auto a : args.attr("kwonlyargs")) {
        std::string name = py::str(a.attr("arg"));
        if (!keywords.empty()) keywords += ", ";
        keywords += "\"" + name + "\": " + name;
    }
    std::string text;
    text += "if '" + n.mode + "' in locals():\n";
    text += "    if locals()['" + n.mode + "'] == '" + n.restart + "':\n";
    text += "        locals()['__dm_result__'] = __method_frame_reload_handler__([" + positional + "], {" + keywords +
            "}, " + bound_mementos(n, "locals") + ")\n";
    text += "        if locals()['__dm_result__'].error:\n";
    text += "            while True:\n";
    text += "                __dm_sleep__()\n";
    text += "        else:\n";
    text += "            return locals()['__dm_result__'].ret\n";
    text += "    elif locals()['" + n.mode + "'] == '" + n.drop + "':\n";
    text += "        return None;\n";
    text += "locals()['" + n.mementos + "'] = __create_function_mementos__()\n";
    // Every call runs the guard: one test of the switch is all it costs while the
    // switch is off. What the guard keeps goes into the frame's locals mapping,
    // not into variables of the function, which would make every frame larger.
    return py::str(switched(text, n));
}

py::str module_guard_text(py::handle injector) {
    Names n(injector);
    std::string text;
    text += kSwitchTest + n.mode + "' in locals():\n";
    text += "   if locals()['" + n.mode + "'] == '" + n.restart + "':\n";
    text += "        __dm_result__ = __module_frame_reload_handler__(" + bound_mementos(n, "globals") + ")\n";
    text += kParkLines;
    text += "        else:\n";
    text += "            globals().update(__dm_result__.ret.__dict__);raise __ReturnFromModule__\n";
    text += "   elif locals()['" + n.mode + "'] == '" + n.drop + "':\n";
    text += "        raise __ReturnFromModule__\n";
    text += "if __dm_active__:\n";
    text += kept_mementos(n, "", "__create_module_mementos__");
    return py::str(text);
}

py::str class_guard_text(py::handle injector) {
    Names n(injector);
    std::string text;
    text += kSwitchTest + n.mode + "' in locals():\n";
    text += "    if locals()['" + n.mode + "'] == '" + n.restart + "':\n";
    text += "        __dm_result__ = __class_frame_reload_handler__(" + bound_mementos(n, "locals") + ")\n";
    text += kParkLines;
    text += "        else: __dm_return__ = locals().update(__dm_result__.ret)\n";
    text += "    elif locals()['" + n.mode + "'] == '" + n.drop + "':\n";
    text += "        __dm_pass__ = True\n";
    text += "else:\n";
    text += n.indent + "if __dm_active__:\n";
    text += kept_mementos(n, n.indent, "__create_class_mementos__");
    return py::str(text);
}

py::object build_function_guard(py::handle injector, py::handle node) {
    std::string text = py::str(function_guard_text(injector, node));
    long line = py::int_(node.attr("lineno"));
    py::list guard = guard_statements(text, line);
    node.attr("body") = spliced(node.attr("body"), guard, false);
    return py::reinterpret_borrow<py::object>(node);
}

py::object build_module_guard(py::handle injector, py::handle node) {
    std::string text = py::str(module_guard_text(injector));
    // Line 1, the module code's first line: a frame sent back there enters the
    // guard (the interpreter moves a frame only to lines at or after the first).
    py::list guard = guard_statements(text, 1);
    node.attr("body") = spliced(node.attr("body"), guard, true);
    return py::reinterpret_borrow<py::object>(node);
}

py::object build_class_guard(py::handle injector, py::handle node) {
    std::string text = py::str(class_guard_text(injector));
    long line = py::int_(node.attr("lineno"));
    py::object guard = guard_statements(text, line)[0];
    py::list old = node.attr("body");
    size_t keep = leading_statements(old, false);
    py::list orelse = guard.attr("orelse");
    py::list own;
    for (auto stmt : orelse) own.append(stmt);
    for (size_t i = keep; i < old.size(); ++i) own.append(old[i]);
    guard.attr("orelse") = own;
    py::list body;
    for (size_t i = 0; i < keep; ++i) body.append(old[i]);
    body.append(guard);
    node.attr("body") = body;
    return py::reinterpret_borrow<py::object>(node);
}

py::list keeper_block(long line) {
    // Compiles to nothing; it only keeps the method's `__class__` cell.
    static const char *const kKeeperText = "\nif False:\n    super()\n";
    // On the method's own line, all of it: the compiler refuses a node whose
    // range ends before it starts, and the block compiles to nothing.
    return guard_statements(kKeeperText, line);
}

}  // namespace trellic::frames
