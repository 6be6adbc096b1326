// Plain file reading and writing for the parts that read files with the interpreter lock
// released (cache entries, source files).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace trellic {

// Appends what is left of the open file `fd` to `out`. Returns 0, or the errno
// of the read that failed (an interrupted read is tried again). Touches nothing
// of Python: call it without the interpreter lock.
inline int read_all(int fd, std::string &out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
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
