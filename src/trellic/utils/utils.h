// C++ interface of `utils.utils`: the stderr contexts and the patch marker.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace trellic::utils {

namespace py = pybind11;

// The key a patched module carries in its globals.
inline constexpr const char *kPatchMarker = "__dm__patched__";

// Puts `stream` into `sys.stderr` for the scope's life and puts back the stream
// that was current on entry (also when an exception leaves the scope).
class StderrSwap {
public:
    explicit StderrSwap(py::handle stream);
    ~StderrSwap();
    StderrSwap(const StderrSwap &) = delete;
    StderrSwap &operator=(const StderrSwap &) = delete;

private:
    py::object saved_;
    bool had_stream_ = false;
};

// A fresh `StderrProxy` as `sys.stderr`.
struct StderrProxyScope : StderrSwap {
    StderrProxyScope();
};

// `sys.__stderr__` as `sys.stderr`.
struct RealStderrScope : StderrSwap {
    RealStderrScope();
};

// Whether the frame's module globals carry the patch marker.
bool is_patched_frame(py::handle frame);

// The components of a path as `pathlib.PurePosixPath(path).parts` gives them.
std::vector<std::string> path_parts(const std::string &path);

// Replaces every `from` in `text` by `to`, left to right.
void replace_all(std::string &text, const std::string &from, const std::string &to);

// `pathlib.Path(path)` made absolute and normalised ("a/../b" is "b"): the one
// form in which the tool files and looks up a module's path, whether it came
// from a module's `__file__`, a code object or a file event.
py::object absolute_path(py::handle path);

// Whether a path's text is absolute and as `os.path.normpath` leaves it (one
// leading "/", no empty, "." or ".." part): `os.path.abspath` and
// `pathlib.Path(text).absolute()` give it back as it is.
bool normal_absolute(std::string_view text);

// Whether `text` (a path in the file system's bytes that `normal_absolute` takes)
// is its own real path, as `os.path.realpath` and `Path.resolve()` give it: no
// part of it is a symbolic link, up to a part that cannot be looked up (missing,
// under a file, not searchable), after which both take the rest as written.
// One lookup of the whole path (an `openat2` that refuses links, then its close
// where it opened), where resolving it part by part asks about each part; false
// whenever that lookup cannot say (a link, any other error, a kernel without
// it), and the caller resolves the path the usual way. Call it without the
// interpreter lock.
bool own_real_path(const std::string &text);

// `os.path.realpath(path)`: by the C library for a path given as text that
// exists (the same text, without the interpreter's look at each part in Python),
// the interpreter's way for anything else.
py::object real_path(py::handle path);

// `pathlib.Path(text)` for a text that `normal_absolute` takes, holding that
// text and its hash as its own: the interpreter's pathlib (3.11) parses the
// text in Python, makes a path's text from its parts at its first `str()` and
// its hash at the first `hash()`; for such a text the parts are its pieces
// between slashes and the text is the text itself, so they are made here.
// Other versions make the path plainly.
py::object path_of_normal_text(py::handle text);

// Whether `dir` is one of `pathlib.Path(file).parents` (both given as parts).
bool is_parent_of(const std::vector<std::string> &dir, const std::vector<std::string> &file);

}  // namespace trellic::utils
