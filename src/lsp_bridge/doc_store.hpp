// The documentation cache on disk: records of the completion documentation
// cache (doc_cache.cpp) kept in one file that later processes read. The
// format, the merge of concurrent writers and the bounds are here; what a
// record means is doc_cache.cpp's. docs/persistent-cache.md describes both.
//
// Everything here runs with the GIL held (which serialises the process's
// users of the store); only the wait for another process's write lock
// releases it.
#pragma once

#include "file_stamp.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

namespace lsp::store {

struct FileRef {
    std::string path;  // file-system bytes
    Stamp stamp;
};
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
// The build part of the header (the extension file's path and stamp).
const std::string &build_id();

// Every valid record of the file; empty for a missing, damaged or foreign
// file. Counts a load.
std::vector<Record> load(const Header &h);

// Adds the time spent making entries of what load() returned.
void note_read_time(long long ns);

// Offers a record stored by this process, written at the next flush (with
// the header given, which must be the same for every record).
void add(Record r, const Header &h);
// Writes what was offered (merged with the file on disk under its lock)
// when `force` or when the last write is a second old or more. Never
// fails; returns the errno of a failed write (0 otherwise). Any failure
// but a lock held too long by another process turns writes off for the
// process.
int flush(bool force);

// True once after writes were turned off (until the folder is set again):
// when to warn.
bool first_warning();

struct Counts {
    unsigned long long loads = 0, loaded_records = 0, writes = 0, written_records = 0, failures = 0,
                       pending = 0, read_ns = 0, write_ns = 0;
    bool writable = true;
};
Counts counts();

// The modules whose candidates the file holds, most records first (a
// dotted name made from each definition file and the import roots given).
std::vector<std::pair<std::string, unsigned long long>> modules(
    const Header &h, const std::vector<std::string> &roots);

// The names of the modules recorded in the file, most records first (a
// list of str, import roots being sys.path and the stubs Jedi ships):
// what a warming of the modules used before would go over.
nanobind::object persisted_module_names();

// The module's private `_persisted_doc_cache(directory=None, *, flush=False)`
// and `_persisted_doc_cache_modules()` for tests and benchmarks.
nanobind::object make_store_control(nanobind::handle module);
nanobind::object make_store_modules(nanobind::handle module);

// Bounds of the file (max_records: unless the private switch sets another).
constexpr std::size_t max_records = 20000;
constexpr std::size_t max_bytes = 64u << 20;

}  // namespace lsp::store
