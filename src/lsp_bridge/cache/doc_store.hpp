// The documentation cache on disk: records of the completion documentation
// cache (doc_cache.cpp) kept in one file that later processes read. The
// files, the merge of concurrent writers and the bounds are here, the
// file's bytes in doc_codec.hpp; what a record means is
// doc_cache_records.cpp's. docs/persistent-cache.md describes both.
//
// The functions below but write_records are called with the GIL held, which
// serialises the process's users of the store; they release it while they
// touch the disk (reading, and a write: only copied data is used then).
//
// The files: the user's folder must be the user's own and not writable by
// the group or others, and a file is opened only when it is a regular file
// (never through a symlink, never blocking on a FIFO or device). A shared,
// read-only base folder (LSP_BRIDGE_BASE_CACHE_DIR) is read beneath the
// user's: never written or locked, its folder and file owned by the user or
// root and not writable by the group or others, its records valid under the
// same rules as the user's, which win over them.
#pragma once

#include "files/library_files.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

namespace lsp::store {

// A file or folder a record depends on (library_files.hpp decides whether
// it changed).
using FileRef = lsp::FileRef;
using FileSet = std::vector<FileRef>;

// One cached candidate. Strings are UTF-8 (surrogates passed through) but
// for the file paths, which are file-system bytes.
struct Record {
    std::string context;  // which Jedi configuration stored it
    std::string path, name;
    long long line = -1, column = -1;
    bool deep = false, by_package = false;
    std::vector<std::string> binding;  // "module:qualname" of each name class
    std::vector<signed char> decorated;
    FileRef file;
    bool has_target = false;
    FileRef target;
    std::shared_ptr<const FileSet> deps;
    std::string type;
    bool has_detail = false, has_documentation = false;
    std::string detail, documentation;
    long long stored_s = 0;  // wall clock, seconds

    // Records with equal identities are one entry: the later one wins.
    std::string identity() const;
};

// What a file must say about the process to be read by it.
struct Header {
    std::string build;  // the extension's file and stamp
    std::string jedi_version;
    std::string python_version;
};

// The folder in use, or "" when persistence is off. The first call reads
// LSP_BRIDGE_CACHE_DIR (an empty value turns persistence off; unset: the
// user's cache directory).
const std::string &directory();
// The private switch: "" turns persistence off, anything else is the folder.
void set_directory(const std::string &dir);
// The shared base folder, or "": LSP_BRIDGE_BASE_CACHE_DIR at the first call.
const std::string &base_directory();
void set_base_directory(const std::string &dir);
// The build part of the header (the extension file's path and stamp).
const std::string &build_id();

// Every valid record of the user's file, then those of the base's that the
// user's does not have; a missing, refused, damaged or foreign file gives
// none. Counts a load.
std::vector<Record> load(const Header &h);

// The data file's stamp (stat, no open): whether it changed since a load.
Stamp data_stamp();

// Adds the time spent making entries of what load() returned.
void note_read_time(long long ns);

// Offers a record stored by this process, written at the next flush (with
// the header given, which must be the same for every record).
void add(Record r, const Header &h);
// Writes what was offered (merged with the file on disk under its lock)
// when `force` or when the last write is a second old or more. Never
// fails; returns the errno of a failed write (negative: a folder or file
// refused), 0 otherwise. What a failed write had waits for the next one;
// after any failure but a lock held too long by another process, writes
// wait 1 s, then twice as long after each further failure (5 min at most;
// `force` does not wait), and the first write that works ends it.
int flush(bool force);

// One write of the store in `folder` (made if missing, checked): its lock
// taken, the file read again and merged with `mine` (which win over it and
// drop its records whose files changed, newest kept within max_records and
// max_bytes), stale temp files of killed writers removed, the result
// written to `doc-cache.bin.<pid>.tmp` and renamed over the file. Touches
// no Python object (run it without the GIL); every writer of the store
// goes through it.
struct WriteResult {
    int error = 0;  // an errno, or negative: a folder or file refused
    std::size_t records = 0;
};
WriteResult write_records(const std::string &folder, const std::vector<Record> &mine,
                          const Header &h, std::size_t max_records) noexcept;
// In a forked child, from the fork handler (fork_handler.hpp): the child's
// copy of the lock a write of another thread holds is closed at once (the
// lock belongs to the open file, which the copy would keep locked for as
// long as the child lives).
void fork_child();

// The warning due about the folders, once each (until set again): a folder
// refused when read, the first failed write, a base folder not read; ""
// when none is due.
std::string warning();

struct Counts {
    unsigned long long loads = 0, loaded_records = 0, base_loaded_records = 0, writes = 0,
                       written_records = 0, failures = 0, pending = 0, read_ns = 0, write_ns = 0;
    bool writable = true;
};
Counts counts();

// Every valid record of the user's file, then those of the base's that the
// user's does not have, as load() reads them but counting nothing (what
// the modules warming goes over are made from: warming_modules.hpp).
std::vector<Record> read_records(const Header &h);

// The module's private `_persisted_doc_cache(directory=None, *, flush=False)`
// for tests and benchmarks.
nanobind::object make_store_control(nanobind::handle module);

// Bounds of the file (max_records: unless the private switch sets another).
constexpr std::size_t max_records = 20000;
constexpr std::size_t max_bytes = 64u << 20;

}  // namespace lsp::store
