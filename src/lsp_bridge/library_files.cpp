// Library-file validity (library_files.hpp): stamps read once per pass, and
// the watched set of the kept state's files.
#include "library_files.hpp"

#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace lsp {

// The first request for a file stats it and later ones return that same stamp, so entries naming
// one file are judged by one reading.
const Stamp &FileStamps::stamp(const std::string &file) {
    auto it = stamps_.find(file);
    if (it == stamps_.end())
        it = stamps_.emplace(file, stat_file(file)).first;
    return it->second;
}

void WatchedFiles::add(const std::string &file, long long now_ns) {
    Stamp s = stat_file(file);
    // the folder's watch starts only now
    if (recently_modified(s, now_ns)) {
        // The blank stamp replaces the real one: with settle_ns at 2 s, a file modified 1.5 s
        // before now_ns is covered, and restat_ makes the next changed() compare it even without a
        // folder event.
        s = Stamp{};
        restat_ = true;
    }
    files_.emplace_back(file, s);
    watch_folder(file);
}

bool WatchedFiles::changed() {
    // The queue is emptied before the files are stat'ed, so an event that arrives during the loop
    // below is kept for the next call.
    const bool events = folder_events();
    if (!watch_failed_ && !events && !restat_)
        return false;
    restat_ = false;
    for (const auto &[file, stamp] : files_)
        if (stat_file(file) != stamp)
            return true;
    return false;
}

void WatchedFiles::clear() {
    files_.clear();
    if (watch_fd_ >= 0)
        ::close(watch_fd_);
    watch_fd_ = -1;
    watch_failed_ = restat_ = false;
    watched_.clear();
}

void WatchedFiles::watch_folder(const std::string &file) {
#if defined(__linux__)
    if (watch_failed_)
        return;
    // "/opt/lib/a.py" gives "/opt/lib"; a second file of that folder then adds no watch.
    std::string dir = file.substr(0, file.rfind('/'));
    if (dir.empty() || watched_.count(dir))
        return;
    if (watch_fd_ < 0)
        watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const uint32_t events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    if (watch_fd_ < 0 || inotify_add_watch(watch_fd_, dir.c_str(), events) < 0) {
        // One failure ends watching for the whole set: until clear(), changed() stats the files at
        // every call.
        watch_failed_ = true;
        return;
    }
    watched_.insert(dir);
#else
    (void)file;
    watch_failed_ = true;
#endif
}

// Whether a folder event arrived since the last call (the queue is emptied).
bool WatchedFiles::folder_events() {
#if defined(__linux__)
    if (watch_fd_ < 0)
        return false;
    bool any = false;
    alignas(inotify_event) char buf[8192];
    // The descriptor is non-blocking, so read() fails once the queue is empty and ends the loop.
    // Event contents are not looked at.
    while (::read(watch_fd_, buf, sizeof buf) > 0)
        any = true;
    return any;
#else
    return true;
#endif
}

}  // namespace lsp
