// What the start keeps between runs in files beside the package's own bytecode
// files (its `__pycache__`, or under `sys.pycache_prefix`), as the interpreter
// keeps compiled modules: the code of the generated record methods' texts
// (`pyclass.cpp`) and the compiled form of the regular expressions the start
// compiles (below). Each file is named for the interpreter's cache tag, opens
// with a mark and the interpreter's magic number, ends with the digest of its
// content, and is read with the caches' refusals (symbolic links, files of
// another user or writable by others); a file that cannot be read, whose content
// is not what its digest says, or that holds anything else, is no file. It is written whole
// by a rename, only when the start made something the file lacks, and never
// under `sys.dont_write_bytecode`; a failed write leaves no file.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace trellic {

namespace py = pybind11;

// The path of the kept file `stem`.<cache tag>.bin, or "" when the interpreter
// keeps no bytecode files (no cache tag).
std::string kept_file_path(const char *stem);
// The object marshalled in the file after `mark` and the magic number, or None.
// (None too for a content that is not what the file's digest says.)
py::object read_kept_file(const std::string &path, const char *mark);
// Writes `data` marshalled after `mark` and the magic number, then its digest
// (quietly nothing when it cannot).
void write_kept_file(const std::string &path, const char *mark, py::handle data);
// The entries of `now`, then those of `before` it lacks, up to `most` in all
// (more when `now` alone holds more): what a file keeps of this start and of
// earlier ones, so that starts in turns need not write it each time and it does
// not grow without end.
py::dict kept_first(py::handle now, py::handle before, size_t most);

// `compile(text, filename, mode)` with no inherited future features, from the
// kept code of the generated methods' file when it holds the text (`pyclass.cpp`),
// else compiled there and kept for the next start. For texts the start compiles
// every time.
py::object kept_code(const py::str &text, const py::str &filename, const char *mode);

// While one lives, a regular expression compiled through `re` (its
// `_compiler.compile`, under `re.compile` and the module functions and their
// cache) that the kept file holds is made from its kept compiled form by the
// same `_sre.compile` call the compiler ends with, so the pattern is the one the
// compiler gives; one it lacks is compiled as the compiler does it, and its form
// kept for the next start. Compiling the expressions of `dataclasses`, `logging`
// and `string` at their import and the watched globs was about 5% of a short
// run. Nested and concurrent scopes count; the compiler's own function comes
// back with the last. Another version of `re` is left alone.
class KeptPatterns {
public:
    KeptPatterns();
    ~KeptPatterns();
    KeptPatterns(const KeptPatterns &) = delete;
    KeptPatterns &operator=(const KeptPatterns &) = delete;

private:
    bool active_ = false;
};

// Writes the compiled forms kept so far when the start compiled expressions the
// file lacks: the file then holds those this process compiled through a scope,
// then those it held before, up to a bound. `keep_method_codes` calls it.
void keep_patterns();

}  // namespace trellic
