// Whether a library file changed: the one owner of that question for the
// caches that outlive a request, the kept inference state and the
// documentation cache (in memory and on disk). A file is known by its stamp
// (file_stamp.hpp: device, inode, size, st_mtime_ns); it changed since
// stamp X when its stamp now differs from X. A file modified in the last
// settle_ns is not relied on: it may still be being written, or have been
// written after Jedi read it in the very request that loaded it.
//
// Two ways to ask, for the two ways the caches hold files:
//   - FileStamps: stamps read once per file within one pass (a request, a
//     merge of records on disk), for entries that each name their files;
//   - WatchedFiles: one set of files stamped as they are added, whose
//     folders are watched (inotify), so that asking again stats the files
//     only after an event in one of the folders (at every call where
//     watching is not possible).
#pragma once

#include "file_stamp.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lsp {

constexpr long long settle_ns = 2'000'000'000LL;

// Whether `s` was modified within settle_ns before `now_ns` (wall clock).
inline bool recently_modified(const Stamp &s, long long now_ns) {
    return s.exists && s.mtime_ns > now_ns - settle_ns;
}

// Stamps read at most once per file over the object's life.
class FileStamps {
public:
    const Stamp &stamp(const std::string &file);
    // Whether `file` still has the stamp `then`.
    bool unchanged(const std::string &file, const Stamp &then) { return stamp(file) == then; }

private:
    std::unordered_map<std::string, Stamp> stamps_;
};

// A set of stamped files, watched for changes.
class WatchedFiles {
public:
    WatchedFiles() = default;
    ~WatchedFiles() { clear(); }
    WatchedFiles(const WatchedFiles &) = delete;
    WatchedFiles &operator=(const WatchedFiles &) = delete;

    // Stamps `file` now and watches its folder. A file modified in the last
    // settle_ns (before `now_ns`) is recorded as unknown, so that the next
    // changed() finds it changed.
    void add(const std::string &file, long long now_ns);
    // Whether a file's stamp differs from the one it was added with.
    bool changed();
    // Forgets the files and ends the watch.
    void clear();
    std::size_t size() const { return files_.size(); }

private:
    void watch_folder(const std::string &file);
    bool folder_events();

    std::vector<std::pair<std::string, Stamp>> files_;
    int watch_fd_ = -1;          // inotify descriptor of the files' folders
    bool watch_failed_ = false;  // then every file is stat'ed at every call
    bool restat_ = false;        // stat every file at the next call
    std::unordered_set<std::string> watched_;
};

}  // namespace lsp
