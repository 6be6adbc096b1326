// "Inside the tool" marker.
//
// The tool's own code is C++ and leaves no Python frames behind, so the places
// that must tell the tool's work from the user's (the stderr proxy, the frame
// filters, the logger's caller lookup) cannot look at the stack alone. Every C++
// entry point that does the tool's work on a thread (a reload, a watcher
// callback, a frame-reload handler, a log call) holds a ToolScope for its
// duration; `in_tool()` answers whether the current thread is inside one.
//
// The stderr proxy (`utils.utils.StderrProxy`) swallows every write made while
// the writing thread is inside the tool, user code the tool runs included:
// `exec_untraced` and `compile_untraced` hold a ToolScope, so a module body run
// by the tool, or a warning of its compilation, is not shown. A C++ function
// that the tool patches into a library is called by the user's code and holds
// no ToolScope around its call back into the library.
#pragma once

namespace trellic {

int &tool_depth();  // per thread

inline bool in_tool() { return tool_depth() > 0; }

class ToolScope {
public:
    ToolScope() { ++tool_depth(); }
    ~ToolScope() { --tool_depth(); }
    ToolScope(const ToolScope &) = delete;
    ToolScope &operator=(const ToolScope &) = delete;
};

// Leaves the tool for a call into the user's code (a hook, a frame restarted with
// new code), restoring the depth afterwards.
class UserScope {
public:
    UserScope() : saved_(tool_depth()) { tool_depth() = 0; }
    ~UserScope() { tool_depth() = saved_; }
    UserScope(const UserScope &) = delete;
    UserScope &operator=(const UserScope &) = delete;

private:
    int saved_;
};

}  // namespace trellic
