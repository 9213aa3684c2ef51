// The documentation store's folders and files (doc_files.hpp).
//
// A read or a write opens the folder once and reaches its files through that
// descriptor (openat, renameat, unlinkat), so the folder checked is the one
// used. A file is opened only when lstat finds a regular file there, never
// through a symlink and never blocking (O_NONBLOCK: a FIFO or device planted
// between the lstat and the open is not waited on), and fstat checks again
// what was opened. None of this touches Python: the callers release the GIL
// around it.
#include "doc_files.hpp"

#include "doc_codec.hpp"
#include "files/file_stamp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace lsp::store {

constexpr const char *lock_name = "doc-cache.lock";

std::string default_directory() {
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/lsp_bridge";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') {
#if defined(__APPLE__)
        return std::string(home) + "/Library/Caches/lsp_bridge";
#else
        return std::string(home) + "/.cache/lsp_bridge";
#endif
    }
    return {};
}

// An absolute folder from a setting: a relative one is taken from the
// process's working folder; trailing slashes dropped.
std::string absolute_folder(std::string dir) {
    if (!dir.empty() && dir[0] != '/') {
        char *cwd = ::getcwd(nullptr, 0);
        dir = cwd ? std::string(cwd) + "/" + dir : std::string();
        std::free(cwd);
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

static int trust_error(const struct stat &st, Trust t) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && !(t == Trust::shared && st.st_uid == 0))
        return refused_owner;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refused_mode;
    return 0;
}

// mkdir -p, each folder made here readable by the user only (0700 whatever
// the umask); errno on failure.
int make_directories(const std::string &dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) == 0)
            ::chmod(part.c_str(), 0700);
        else if (errno != EEXIST)
            return errno;
    }
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A descriptor on the folder that passes the checks of `t`; -1 with `error`
// set (ENOENT when it is missing).
int open_folder(const std::string &dir, Trust t, int &error) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st;
    error = ::fstat(fd, &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : trust_error(st, t);
    if (error) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `name` in the folder `dir`, opened with `flags` when it is a regular file
// (or, with O_CREAT, missing); -1 with `error` set (ENOENT when missing).
// Files of the shared store must pass its checks too.
static int open_file(int dir, const char *name, int flags, Trust t, int &error) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = refused_kind;
            return -1;
        }
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        error = errno;
        return -1;
    }
    int fd = ::openat(dir, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == ELOOP ? refused_kind : errno;
        return -1;
    }
    error = ::fstat(fd, &st) != 0  ? errno
            : !S_ISREG(st.st_mode) ? refused_kind
            : t == Trust::shared   ? trust_error(st, t)
                                   : 0;
    if (error) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole file; false (with `error`) when it is missing, refused or too big.
bool read_file(int dir, const char *name, Trust t, std::string &out, int &error) {
    int fd = open_file(dir, name, O_RDONLY, t, error);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 &&
              static_cast<unsigned long long>(st.st_size) <= 2ULL * max_bytes;
    error = ok ? 0 : EFBIG;
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t got = ::read(fd, &out[done], out.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        out.resize(done);
    }
    ::close(fd);
    return ok;
}

// The records of a store's file; empty (with `error`) for a folder or file
// refused or missing, and for a damaged or foreign file (error 0).
std::vector<Record> read_store(const std::string &folder, Trust t, const Header &h, int &error) {
    std::vector<Record> out;
    error = 0;
    int dir = open_folder(folder, t, error);
    if (dir < 0)
        return out;
    std::string bytes;
    if (read_file(dir, data_name, t, bytes, error) && !decode(bytes, h, out))
        out.clear();
    ::close(dir);
    return out;
}

bool write_all(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// The write lock of the folder, waited for two seconds at most; -1 with
// `error` set (EWOULDBLOCK: held too long by another process).
int take_lock(int dir, int &error) {
    int fd = open_file(dir, lock_name, O_RDWR | O_CREAT, Trust::own, error);
    if (fd < 0)
        return -1;
    const long long deadline = monotonic_ns() + lock_wait_ns;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = errno;
            break;
        }
        if (monotonic_ns() >= deadline) {
            error = EWOULDBLOCK;
            break;
        }
        ::usleep(2000);
    }
    ::close(fd);
    return -1;
}

// The temp file of the writer `pid`: "doc-cache.bin.<pid>.tmp".
std::string temp_name(long pid) {
    return std::string(data_name) + "." + std::to_string(pid) + ".tmp";
}

// The writer's pid of a temp file's name, or 0 when it is not one.
static long temp_writer(const char *name) {
    const std::size_t prefix = std::strlen(data_name) + 1;
    const std::size_t n = std::strlen(name);
    if (n <= prefix + 4 || std::strncmp(name, data_name, prefix - 1) != 0 ||
        name[prefix - 1] != '.' || std::strcmp(name + n - 4, ".tmp") != 0 || n - prefix - 4 > 9 ||
        name[prefix] == '0')
        return 0;
    long pid = 0;
    for (std::size_t i = prefix; i < n - 4; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// Removes the temp files of writers killed mid-write. Called with the lock
// held, which every writer holds from making its temp file to renaming it:
// a temp file there is nobody's write in progress. A file whose writer's pid
// is alive is kept all the same (another pid namespace, or a reused pid,
// only delays its removal). Regular files of the pattern only, never
// followed; a few thousand names read at most.
void remove_stale_temps(int dir) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    const long me = static_cast<long>(::getpid());
    std::vector<std::string> stale;
    int seen = 0;
    while (dirent *e = ::readdir(d)) {
        if (++seen > 4096)
            break;
        const long pid = temp_writer(e->d_name);
        if (!pid || (pid != me && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)))
            continue;
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string &name : stale)
        ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace lsp::store
