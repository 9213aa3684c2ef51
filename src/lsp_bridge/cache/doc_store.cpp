// The documentation cache on disk (doc_store.hpp): its folders and files,
// the locked merge and the writes. The file's bytes are doc_codec.cpp's.
//
// One file, `doc-cache.bin`, in the bridge's cache folder. A write takes
// `doc-cache.lock` (flock), reads the file again, merges what this process
// stored (its records win), drops the records whose files changed, keeps
// the newest within the bounds, writes a new file and renames it over the
// old one: a reader sees the old file or the new one, and two writers keep
// each other's records. Under the lock it also removes the temp files of
// writers killed mid-write. The folders and files are opened and checked in
// doc_files.cpp.
//
// A second folder, the base store, may be read beneath the user's: the same
// file, read-only and shared, never written or locked here.
#include "doc_store.hpp"

#include "core/control.hpp"
#include "doc_codec.hpp"
#include "doc_files.hpp"
#include "core/helpers.hpp"
#include "files/library_files.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace lsp::store {
namespace {

constexpr long long write_interval_ns = 1'000'000'000LL;
constexpr long long first_retry_ns = 1'000'000'000LL;
constexpr long long last_retry_ns = 300'000'000'000LL;

struct Store {
    bool resolved = false, base_resolved = false;
    std::string dir, base;  // the user's folder, the shared one read beneath it
    bool writable = true;   // false from a failed write to the next one that works
    bool warned = false, base_warned = false;
    int problem = 0, base_problem = 0;  // what the warning is to say
    bool problem_read = false;          // the folder was refused when read, not written
    std::vector<Record> pending;
    Header header;
    long long last_write_ns = 0;
    long long retry_ns = 0;  // after a failed write: none before this (unless forced)
    unsigned failed = 0;     // failed writes in a row
    // A thread of writer_pid is writing, the GIL released (a forked child's
    // copy says the parent's pid: nobody writes in the child).
    bool writing = false;
    long writer_pid = 0;
    unsigned long long generation = 0;  // set_directory's
    std::size_t max_records = store::max_records;
    Counts n;
};

Store &the_store() {
    static Store *s = new Store;  // left to the process: the exit hook writes through it
    return *s;
}

std::size_t record_size(const Record &r) {
    return 64 + r.path.size() + r.name.size() + r.type.size() + r.detail.size() +
           r.documentation.size() + 8 * r.binding.size();
}

// The merged records, newest first within the bounds; stale ones dropped.
std::vector<const Record *> merged(const std::vector<Record> &mine, const std::vector<Record> &disk,
                                   std::size_t max_records) {
    FileStamps now;
    auto current = [&](const FileRef &f) { return now.unchanged(f); };
    std::unordered_map<const FileSet *, bool> sets;
    auto fresh = [&](const Record &r) {
        if (!current(r.file) || (r.has_target && !current(r.target)))
            return false;
        auto it = sets.find(r.deps.get());
        if (it == sets.end()) {
            bool ok = true;
            for (const FileRef &f : *r.deps)
                if (!current(f)) {
                    ok = false;
                    break;
                }
            it = sets.emplace(r.deps.get(), ok).first;
        }
        return it->second;
    };
    std::vector<const Record *> all;
    std::unordered_set<std::string> seen;
    // newest of mine first, so that they win over the disk's and each other
    for (auto it = mine.rbegin(); it != mine.rend(); ++it)
        if (seen.insert(it->identity()).second && fresh(*it))
            all.push_back(&*it);
    for (const Record &r : disk)
        if (seen.insert(r.identity()).second && fresh(r))
            all.push_back(&r);
    std::stable_sort(all.begin(), all.end(),
                     [](const Record *a, const Record *b) { return a->stored_s > b->stored_s; });
    std::size_t bytes = 0, kept = 0;
    for (; kept < all.size() && kept < max_records; ++kept) {
        bytes += record_size(*all[kept]);
        if (bytes > max_bytes)
            break;
    }
    all.resize(kept);
    return all;
}

}  // namespace

const std::string &directory() {
    Store &s = the_store();
    if (!s.resolved) {
        s.resolved = true;
        const char *env = std::getenv("LSP_BRIDGE_CACHE_DIR");
        s.dir = absolute_folder(env ? std::string(env) : default_directory());
    }
    return s.dir;
}

const std::string &base_directory() {
    Store &s = the_store();
    if (!s.base_resolved) {
        s.base_resolved = true;
        const char *env = std::getenv("LSP_BRIDGE_BASE_CACHE_DIR");
        s.base = absolute_folder(env ? std::string(env) : std::string());
    }
    return s.base;
}

void set_directory(const std::string &dir) {
    Store &s = the_store();
    s.resolved = true;
    s.dir = absolute_folder(dir);
    s.writable = true;
    s.warned = false;
    s.problem = 0;
    s.problem_read = false;
    s.pending.clear();
    s.last_write_ns = s.retry_ns = 0;
    s.failed = 0;
    ++s.generation;
}

void set_base_directory(const std::string &dir) {
    Store &s = the_store();
    s.base_resolved = true;
    s.base = absolute_folder(dir);
    s.base_warned = false;
    s.base_problem = 0;
}

const std::string &build_id() {
    static const std::string id = [] {
        Dl_info info;
        std::string file;
        if (::dladdr(reinterpret_cast<void *>(&fnv1a), &info) && info.dli_fname)
            file = info.dli_fname;
        Stamp st = stat_file(file);
        return file + "|" + std::to_string(st.ino) + "|" + std::to_string(st.size) + "|" +
               std::to_string(st.mtime_ns);
    }();
    return id;
}

namespace {

// The user's records, then the base's that the user's do not have; the GIL
// released while the files are read. `error` and `base_error` say why a
// folder or file was not read (0: read, or damaged and ignored).
void read_both(const std::string &dir, const std::string &base, const Header &h,
               std::vector<Record> &mine, std::vector<Record> &under, int &error, int &base_error) {
    error = base_error = 0;
    Py_BEGIN_ALLOW_THREADS
    try {
        if (!dir.empty())
            mine = read_store(dir, Trust::own, h, error);
        if (!base.empty()) {
            under = read_store(base, Trust::shared, h, base_error);
            std::unordered_set<std::string> own;
            for (const Record &r : mine)
                own.insert(r.identity());
            under.erase(std::remove_if(under.begin(), under.end(),
                                       [&](const Record &r) { return own.count(r.identity()); }),
                        under.end());
        }
    } catch (...) {  // out of memory: nothing read
        mine.clear();
        under.clear();
    }
    Py_END_ALLOW_THREADS
}

}  // namespace

std::vector<Record> load(const Header &h) {
    Store &s = the_store();
    const long long started = monotonic_ns();
    std::vector<Record> out, under;
    const std::string dir = directory(), base = base_directory();
    if (dir.empty() && base.empty())
        return out;
    int error, base_error;
    read_both(dir, base, h, out, under, error, base_error);
    if ((error == refused_owner || error == refused_mode) && !s.problem) {
        s.problem = error;  // a folder others could plant records in: not read, not written
        s.problem_read = true;
    }
    if (base_error && base_error != ENOENT && !s.base_problem)
        s.base_problem = base_error;
    if (!out.empty()) {
        ++s.n.loads;
        s.n.loaded_records += out.size();
    }
    s.n.base_loaded_records += under.size();
    out.insert(out.end(), std::make_move_iterator(under.begin()),
               std::make_move_iterator(under.end()));
    s.n.read_ns += static_cast<unsigned long long>(monotonic_ns() - started);
    return out;
}

Stamp data_stamp() {
    const std::string &dir = directory();
    return dir.empty() ? Stamp() : stat_file(dir + "/" + data_name);
}

void note_read_time(long long ns) { the_store().n.read_ns += static_cast<unsigned long long>(ns); }

void add(Record r, const Header &h) {
    Store &s = the_store();
    if (directory().empty())
        return;
    s.header = h;
    s.pending.push_back(std::move(r));
    if (s.pending.size() > s.max_records)
        s.pending.erase(s.pending.begin(),
                        s.pending.begin() +
                            static_cast<std::ptrdiff_t>(s.pending.size() - s.max_records));
}

namespace {

// The lock's descriptor while a write holds it. A child forked meanwhile
// closes its copy at once: the lock belongs to the open file, which the
// child's copy would otherwise keep locked for as long as the child lives.
std::atomic<int> held_lock{-1};

}  // namespace

void fork_child() {
    int fd = held_lock.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

WriteResult write_records(const std::string &folder, const std::vector<Record> &mine,
                          const Header &h, std::size_t max_records) noexcept {
    struct Fd {
        int fd = -1;
        bool lock = false;
        ~Fd() {
            if (lock)
                held_lock.store(-1);
            if (fd >= 0)
                ::close(fd);
        }
    };
    WriteResult r;
    try {
        r.error = make_directories(folder);
        Fd dir, lock;
        if (!r.error)
            dir.fd = open_folder(folder, Trust::own, r.error);
        if (dir.fd >= 0)
            lock.fd = take_lock(dir.fd, r.error);
        if (lock.fd < 0)
            return r;
        lock.lock = true;
        held_lock.store(lock.fd);
        remove_stale_temps(dir.fd);
        std::vector<Record> disk;
        std::string bytes;
        int ignored;
        if (read_file(dir.fd, data_name, Trust::own, bytes, ignored) && !decode(bytes, h, disk))
            disk.clear();
        std::vector<const Record *> keep = merged(mine, disk, max_records);
        const std::string out = encode(keep, h);
        const std::string tmp = temp_name(static_cast<long>(::getpid()));
        ::unlinkat(dir.fd, tmp.c_str(), 0);
        Fd file;
        file.fd = ::openat(dir.fd, tmp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (file.fd < 0) {
            r.error = errno;
            return r;
        }
        errno = 0;
        if (::fchmod(file.fd, 0600) != 0 || !write_all(file.fd, out))
            r.error = errno ? errno : EIO;
        if (::close(file.fd) != 0 && !r.error)
            r.error = errno;
        file.fd = -1;
        if (!r.error && ::renameat(dir.fd, tmp.c_str(), dir.fd, data_name) != 0)
            r.error = errno;
        if (r.error)
            ::unlinkat(dir.fd, tmp.c_str(), 0);
        else
            r.records = keep.size();
    } catch (...) {
        r.error = ENOMEM;
    }
    return r;  // the lock is released as its descriptor closes
}

int flush(bool force) {
    Store &s = the_store();
    const std::string dir = directory();
    if (s.pending.empty() || dir.empty())
        return 0;
    const long pid = static_cast<long>(::getpid());
    if (s.writing && s.writer_pid == pid) {  // another thread's write, the GIL released
        if (!force)
            return 0;
        const long long deadline = monotonic_ns() + lock_wait_ns + 2 * write_interval_ns;
        while (s.writing && s.writer_pid == pid && monotonic_ns() < deadline) {
            Py_BEGIN_ALLOW_THREADS
            ::usleep(2000);
            Py_END_ALLOW_THREADS
        }
        if ((s.writing && s.writer_pid == pid) || s.pending.empty() || dir != directory())
            return 0;
    }
    const long long started = monotonic_ns();
    if (!force && (started < s.retry_ns || started - s.last_write_ns < write_interval_ns))
        return 0;
    std::vector<Record> mine = std::move(s.pending);
    s.pending.clear();
    const Header h = s.header;
    const std::size_t max = s.max_records;
    const unsigned long long generation = s.generation;
    s.last_write_ns = started;
    s.writing = true;
    s.writer_pid = pid;
    WriteResult r;
    Py_BEGIN_ALLOW_THREADS
    r = write_records(dir, mine, h, max);
    Py_END_ALLOW_THREADS
    s.writing = false;
    if (generation != s.generation)  // the folder was changed meanwhile
        return r.error;
    if (!r.error) {
        ++s.n.writes;
        s.n.written_records += r.records;
        s.n.write_ns += static_cast<unsigned long long>(monotonic_ns() - started);
        s.writable = true;
        s.failed = 0;
        s.retry_ns = 0;
        return 0;
    }
    ++s.n.failures;
    // tried again later, before what came meanwhile (within the bound)
    s.pending.insert(s.pending.begin(), std::make_move_iterator(mine.begin()),
                     std::make_move_iterator(mine.end()));
    if (s.pending.size() > s.max_records)
        s.pending.erase(s.pending.begin(),
                        s.pending.begin() +
                            static_cast<std::ptrdiff_t>(s.pending.size() - s.max_records));
    if (r.error != EWOULDBLOCK) {  // a lock held too long only defers the write
        s.writable = false;
        const long long wait = first_retry_ns << std::min(s.failed, 9u);
        s.retry_ns = monotonic_ns() + std::min(wait, last_retry_ns);
        ++s.failed;
        if (!s.problem || s.problem_read) {
            s.problem = r.error;
            s.problem_read = false;
        }
    }
    return r.error;
}

std::string warning() {
    Store &s = the_store();
    auto describe = [](int error) -> std::string {
        switch (error) {
            case refused_kind: return "not a regular file";
            case refused_owner: return "owned by another user";
            case refused_mode: return "writable by the group or others";
            default: return std::strerror(error);
        }
    };
    if (s.problem && !s.warned && (s.problem_read || !s.writable)) {
        s.warned = true;
        return std::string("[LSP] Documentation cache not ") +
               (s.problem_read ? "used in " : "saved in ") + s.dir + ": " + describe(s.problem);
    }
    if (s.base_problem && !s.base_warned) {
        s.base_warned = true;
        return "[LSP] Documentation base cache not used in " + s.base + ": " +
               describe(s.base_problem);
    }
    return {};
}

Counts counts() {
    Store &s = the_store();
    Counts c = s.n;
    c.pending = s.pending.size();
    c.writable = s.writable;
    return c;
}

std::vector<Record> read_records(const Header &h) {
    std::vector<Record> records, under;
    int error, base_error;
    read_both(directory(), base_directory(), h, records, under, error, base_error);
    records.insert(records.end(), std::make_move_iterator(under.begin()),
                   std::make_move_iterator(under.end()));
    return records;
}

// ---------------------------------------------------------------------------
// The private switches

namespace {

nb::object fs_str(const std::string &bytes) {
    return check(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

bool fs_bytes_of(PyObject *s, std::string &out) {
    PyObject *b = PyUnicode_EncodeFSDefault(s);
    if (!b) {
        drop_error("doc_store.cpp: fs_bytes_of");
        return false;
    }
    out.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out.find('\0') == std::string::npos;
}

PyObject *control(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"directory", "flush", "max_records", "base", nullptr};
    PyObject *dir = Py_None, *base = Py_None;
    int flush_now = 0;
    Py_ssize_t max = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$pnO:_persisted_doc_cache",
                                     const_cast<char **>(kwlist), &dir, &flush_now, &max, &base))
        return nullptr;
    if (!control::value_ok(max >= 0, "max_records must be positive"))
        return nullptr;
    if (max > 0)
        the_store().max_records = static_cast<std::size_t>(max);
    try {
        for (PyObject *arg : {dir, base}) {
            if (arg == Py_None)
                continue;
            nb::object path = check(PyOS_FSPath(arg));
            std::string bytes;
            if (!PyUnicode_Check(path.ptr()) || !fs_bytes_of(path.ptr(), bytes) ||
                (!bytes.empty() && bytes[0] != '/')) {
                PyErr_SetString(PyExc_ValueError,
                                arg == dir ? "directory must be an absolute path, or \"\""
                                           : "base must be an absolute path, or \"\"");
                return nullptr;
            }
            if (arg == dir)
                set_directory(bytes);
            else
                set_base_directory(bytes);
        }
        int error = flush_now ? flush(true) : 0;
        Counts n = counts();
        control::Dict r;
        const std::string &d = directory();
        r.put("directory", d.empty() ? none() : fs_str(d));
        r.flag("writable", n.writable);
        r.count("loads", n.loads);
        r.count("loaded_records", n.loaded_records);
        const std::string &b = base_directory();
        r.put("base", b.empty() ? none() : fs_str(b));
        r.count("base_loaded_records", n.base_loaded_records);
        r.count("writes", n.writes);
        r.count("written_records", n.written_records);
        r.count("failures", n.failures);
        r.count("pending", n.pending);
        r.millis("read_ms", static_cast<long long>(n.read_ns));
        r.millis("write_ms", static_cast<long long>(n.write_ns));
        r.count("max_records", the_store().max_records);
        r.number("error", error);
        return r.release();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyMethodDef control_def = {
    "_persisted_doc_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(control)),
    METH_VARARGS | METH_KEYWORDS,
    "_persisted_doc_cache(directory=None, *, flush=False, max_records=0, base=None)\n--\n\n"
    "Internal, for tests and benchmarks: the documentation cache on disk. `directory` (an "
    "absolute path) moves it, \"\" turns it off, None leaves it; `base` likewise names the "
    "read-only store read beneath it; `flush` writes what this process stored now; a positive "
    "`max_records` bounds the file. Returns its state as a dict: directory (None when off), "
    "writable, loads (files read), loaded_records, base, base_loaded_records, writes, "
    "written_records, failures, pending (records not written yet), read_ms (reading the file "
    "and making entries of it), write_ms (the writes, lock wait included), max_records, "
    "error (the errno of this call's write, 0 for none)."};

}  // namespace

nb::object make_store_control(nb::handle module) {
    nb::object name = getattr(module, LSP_STR("__name__"));
    return check(PyCFunction_NewEx(&control_def, module.ptr(), name.ptr()));
}

}  // namespace lsp::store
