// Plain file reading and writing for the parts that read files with the interpreter lock
// released (cache entries, source files).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace trellic {

// Appends what is left of the open file `fd` to `out`. Returns 0, or the errno
// of the read that failed (an interrupted read is tried again). `expected`, when
// known (the size `fstat` gave a regular file read from its start), spares the
// last call: a read that gives less than it was asked for and brings the bytes
// read to that size has reached the end. Touches nothing of Python: call it
// without the interpreter lock.
inline int read_all(int fd, std::string &out, size_t expected = 0) {
    char buf[65536];
    size_t start = out.size();
    if (expected > 0) out.reserve(start + expected);
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
        if (expected > 0 && static_cast<size_t>(n) < sizeof buf && out.size() - start == expected) return 0;
    }
}

// Writes all of `data` to the open file `fd`. Returns 0, or the errno of the
// write that failed (an interrupted write is tried again). Touches nothing of
// Python: call it without the interpreter lock.
inline int write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace trellic
