// Texts that tell the user why a save was refused or rolled back. The desync
// data carries a short reason ("Function deleted") and the object it concerns;
// the user is shown a sentence naming both and the file.
#include "trellic/core/explain.h"

#include <vector>

#include "trellic/core/py_support.h"
#include "trellic/diagnostics/errors.h"
#include "trellic/utils/utils.h"

namespace trellic::core {

namespace {

// A reason of the desync data and its sentence: "{object}" is the object the
// data names, "{paths}" the files, "{other}" the second path of a move.
struct ReasonText {
    const char *reason;
    const char *sentence;
};

const ReasonText kReasonTexts[] = {
    {"Function deleted", "the function {object} was deleted from {paths}"},
    {"Class Deleted", "the class {object} was deleted from {paths}"},
    {"Changed base class", "the base classes of {object} changed in {paths}"},
    {"Changed fields of named tuple", "the fields of the named tuple {object} changed in {paths}"},
    {"Changed slots of class", "the slots of the class {object} changed in {paths}"},
    {"Changed mapped attribute",
     "the mapped attribute {object} was added, removed or changed in {paths} (a model's mapping is made once, "
     "with its class)"},
    {"Changed value of flag member", "the value of the flag member {object} changed in {paths}"},
    {"Added flag member", "the member {object} was added to its Flag enum in {paths}"},
    {"Deleted flag member", "the flag member {object} was deleted from {paths}"},
    {"Changed value of data-type enum member",
     "the value of the enum member {object} changed in {paths} (its class has a data type)"},
    {"Multiple files edited at once", "several files were saved at once ({paths}); save one file at a time"},
    {"File Moved", "{paths} was moved to {other}"},
    {"File Deleted", "{paths} was deleted"},
    {"Unexepected error", "an internal error stopped the reload of {paths} (see above)"},
    {"Changed kind of value", "{object} changed its kind ({old_kind} to {new_kind}) in {paths}"},
    {"Changed definition that can't be applied",
     "the change of {object} in {paths} has nothing the running program can take in place"},
};

const char *const kObjectKeys[] = {"function", "class", "member", "value", "definition", "name"};

std::string user_path(py::handle root, py::handle path) {
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object p = Path(path);
    if (!root.is_none() && py::bool_(p.attr("is_relative_to")(root))) p = p.attr("relative_to")(root);
    return text_of(p);
}

std::string cause_of(py::handle root, py::handle paths, py::handle data) {
    std::vector<std::string> shown;
    for (py::handle path : paths) shown.push_back(user_path(root, path));
    std::string all;
    for (size_t i = 0; i < shown.size(); ++i) all += (i ? ", " : "") + shown[i];

    std::string reason, object;
    if (py::isinstance<py::dict>(data)) {
        py::dict dict = py::reinterpret_borrow<py::dict>(data);
        if (dict.contains("reason")) reason = text_of(dict["reason"]);
        for (const char *key : kObjectKeys)
            if (dict.contains(key) && !dict[key].is_none()) {
                object = text_of(dict[key]);
                break;
            }
    }
    // A sentence whose every placeholder the data fills.
    auto filled = [&](const std::string &text) {
        for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
            std::string key = text.substr(at + 1, text.find('}', at) - at - 1);
            if (key == "paths" || key == "other") continue;
            if (key == "object") {
                if (object.empty()) return false;
                continue;
            }
            py::dict dict = py::isinstance<py::dict>(data) ? py::reinterpret_borrow<py::dict>(data) : py::dict();
            if (!dict.contains(key.c_str()) || !PyUnicode_Check(py::object(dict[key.c_str()]).ptr())) return false;
        }
        return true;
    };
    std::string sentence;
    for (const ReasonText &known : kReasonTexts)
        if (reason == known.reason && filled(known.sentence)) sentence = known.sentence;
    if (sentence.empty()) {
        // A reason without a sentence of its own is shown as it is.
        sentence = reason.empty() ? "the change of {paths} cannot be applied in place" : reason;
        if (object.size()) sentence += ": {object}";
        sentence += reason.empty() ? "" : " in {paths}";
    }
    utils::replace_all(sentence, "{object}", object);
    // Other texts of the data, by their keys ("{old_kind}").
    if (py::isinstance<py::dict>(data))
        for (auto item : py::reinterpret_borrow<py::dict>(data))
            if (PyUnicode_Check(item.first.ptr()) && PyUnicode_Check(item.second.ptr()))
                utils::replace_all(sentence, "{" + text_of(item.first) + "}", text_of(item.second));
    if (sentence.find("{other}") != std::string::npos) {
        // a move: the first path is where the file was, the second where it went
        utils::replace_all(sentence, "{other}", shown.size() > 1 ? shown[1] : std::string());
        all = shown.empty() ? std::string() : shown[0];
    }
    utils::replace_all(sentence, "{paths}", all);
    return sentence;
}

}  // namespace

std::string explain_desync(py::handle root, py::handle paths, py::handle data) {
    return "Kavesto could not apply this change: " + cause_of(root, paths, data) + ".";
}

std::string explain_rollback(py::handle root, py::handle path, py::handle exc) {
    std::string error = diagnostics::exception_line(exc);
    if (error.empty() || error.back() != '.') error += ".";
    return "Kavesto rolled back the save of " + user_path(root, path) + ": its new code failed with " + error +
           " Your program goes on with the code it had.";
}

}  // namespace trellic::core
