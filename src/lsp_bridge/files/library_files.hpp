// Whether a library file changed: the one owner of that question for the
// caches that outlive a request, the kept inference state and the
// documentation cache (in memory and on disk). A file is known by its stamp
// (file_stamp.hpp: device, inode, size, st_mtime_ns, st_ctime_ns); it
// changed since stamp X when its stamp now differs from X (the change time
// catches a rewrite that restores the size and modification time). A file
// modified in the last settle_ns (by its modification time) is not relied
// on: it may still be being written, or have been written after Jedi read
// it in the very request that loaded it.
//
// Files appearing and vanishing matter as much (a stub written next to a
// module, a submodule added or removed, a package installed where an import
// found nothing): the folders Jedi looks in are dependencies too, known by
// their stamp and their listing (listing_of(): the entries an import or a
// package's listing can find). A folder is unchanged while its stamp is, or
// else while its listing is (a folder's stamp also moves for entries no
// import sees: __pycache__, editors' and tools' temporary files).
//
// Two ways to ask, for the two ways the caches hold files:
//   - FileStamps: stamps read once per file within one pass (a request, a
//     merge of records on disk), for entries that each name their files;
//   - WatchedFiles: one set of files and folders stamped as they are added,
//     whose folders are watched (inotify), so that asking again stats them
//     only after an event in one of the folders (at every call where
//     watching is not possible).
#pragma once

#include "file_stamp.hpp"

#include <cstddef>
#include <cstdint>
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

// A file or folder an answer depends on, as it was when the answer was read.
struct FileRef {
    std::string path;  // file-system bytes
    Stamp stamp;       // stamp.folder: a folder, whose listing is given
    std::uint64_t listing = 0;
};

// The digest of a folder's listing: the names of its entries an import can
// find or a package's listing shows (modules and stubs by their suffixes,
// extension modules, package and stub-package folders; not __pycache__, not
// hidden or temporary names). 0 for a folder that cannot be read. Kept per
// folder while its stamp `now` holds, so a folder is read again only after
// it changed.
std::uint64_t listing_of(const std::string &folder, const Stamp &now);

// The folder a file is in ("" for a path without one).
std::string folder_of(const std::string &file);

// Stamps read at most once per file over the object's life.
class FileStamps {
public:
    const Stamp &stamp(const std::string &file);
    // Whether `file` still has the stamp `then`.
    bool unchanged(const std::string &file, const Stamp &then) { return stamp(file) == then; }
    // Whether a dependency is unchanged: a file by its stamp, a folder by
    // its stamp or else its listing.
    bool unchanged(const FileRef &ref);
    // A dependency on `path` as it is now (a folder with its listing).
    FileRef ref(const std::string &path);

private:
    std::unordered_map<std::string, Stamp> stamps_;
};

// A set of stamped files and folders, watched for changes.
class WatchedFiles {
public:
    WatchedFiles() = default;
    ~WatchedFiles() { clear(); }
    WatchedFiles(const WatchedFiles &) = delete;
    WatchedFiles &operator=(const WatchedFiles &) = delete;

    // Stamps `file` and its folder now and watches the folder. A file or
    // folder modified in the last settle_ns (before `now_ns`) is recorded
    // as unknown, so that the next changed() finds it changed.
    void add(const std::string &file, long long now_ns);
    // Watches a folder and stamps it (with its listing); once per folder.
    // `settle`: recorded as unknown when modified in the last settle_ns (as
    // add() does with files), for a folder whose watch starts after Jedi
    // looked in it.
    void add_folder(const std::string &folder, long long now_ns, bool settle = true);
    // What changed since the files and folders were added: a file's stamp
    // (file), else a folder's listing (folder).
    enum class Change { none, file, folder };
    Change changed();
    // Forgets the files and ends the watch.
    void clear();
    std::size_t size() const { return files_.size(); }
    std::size_t folders() const { return folders_.size(); }

private:
    void watch_folder(const std::string &dir);
    bool folder_events();

    std::vector<std::pair<std::string, Stamp>> files_;
    std::vector<FileRef> folders_;
    std::unordered_set<std::string> folder_set_;
    int watch_fd_ = -1;          // inotify descriptor of the files' folders
    bool watch_failed_ = false;  // then every file is stat'ed at every call
    bool restat_ = false;        // stat every file at the next call
    std::unordered_set<std::string> watched_;
};

}  // namespace lsp
