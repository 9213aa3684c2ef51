// What the caches that outlive a request know of a file on disk: its stamp
// (device, inode, size, modification and change times), the clocks they
// compare it with, and a path's file-system bytes. The change time (ctime)
// is the part a user cannot set back: a rewrite that keeps the size and
// restores the modification time (os.utime, copies that preserve times)
// still moves it. Whether a library file changed is decided in
// library_files.hpp.
#pragma once

#include "core/helpers.hpp"

#include <Python.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

namespace lsp {

struct Stamp {
    bool exists = false;
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
    bool folder = false;

    bool operator==(const Stamp &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && folder == o.folder;
    }
    bool operator!=(const Stamp &o) const { return !(*this == o); }
};

inline Stamp stat_file(const std::string &path) {
    Stamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.dev = static_cast<unsigned long long>(st.st_dev);
    s.ino = static_cast<unsigned long long>(st.st_ino);
    s.size = static_cast<long long>(st.st_size);
    s.folder = S_ISDIR(st.st_mode);
#if defined(__APPLE__)
    s.mtime_ns = static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL +
                 st.st_mtimespec.tv_nsec;
    s.ctime_ns = static_cast<long long>(st.st_ctimespec.tv_sec) * 1000000000LL +
                 st.st_ctimespec.tv_nsec;
#else
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
#endif
    return s;
}

inline long long clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
inline long long wall_clock_ns() { return clock_ns(CLOCK_REALTIME); }
inline long long monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// An exact str path, in the file system encoding; false when it has none
// (or holds a NUL).
inline bool fs_bytes(PyObject *path, std::string &out) {
    PyObject *b = PyUnicode_EncodeFSDefault(path);
    if (!b) {
        drop_error("file_stamp.hpp: fs_bytes");
        return false;
    }
    char *data;
    Py_ssize_t n;
    PyBytes_AsStringAndSize(b, &data, &n);
    out.assign(data, static_cast<std::size_t>(n));
    Py_DECREF(b);
    return out.find('\0') == std::string::npos;
}

}  // namespace lsp
