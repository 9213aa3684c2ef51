// The watch of the kept state's library files (library_files.hpp).
#include "library_files.hpp"

#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace lsp::kept {

// Watching the library files' folders spares the stat() of every file at
// every request: they are stat'ed again only after an event in one of the
// folders (or when watching is not possible, at every request).
void watch_folder(Layer &L, const std::string &file) {
#if defined(__linux__)
    if (L.watch_failed)
        return;
    std::string dir = file.substr(0, file.rfind('/'));
    if (dir.empty() || L.watched.count(dir))
        return;
    if (L.watch_fd < 0)
        L.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int wd = L.watch_fd < 0 ? -1
                            : inotify_add_watch(L.watch_fd, dir.c_str(),
                                                IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                                    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                    IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd < 0) {
        L.watch_failed = true;
        return;
    }
    L.watched.insert(dir);
#else
    (void)file;
    L.watch_failed = true;
#endif
}

// Whether a folder event arrived since the last call (the queue is emptied).
bool folder_events(Layer &L) {
#if defined(__linux__)
    if (L.watch_fd < 0)
        return false;
    bool any = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = ::read(L.watch_fd, buf, sizeof buf);
        if (n <= 0)
            break;
        any = true;
    }
    return any;
#else
    (void)L;
    return true;
#endif
}

bool library_changed(Layer &L) {
    const bool events = folder_events(L);
    if (!L.watch_failed && !events && !L.restat)
        return false;
    L.restat = false;
    for (const auto &[file, stamp] : L.lib_files)
        if (!(stat_file(file) == stamp))
            return true;
    return false;
}

}  // namespace lsp::kept
