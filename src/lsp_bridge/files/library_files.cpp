// Library-file validity (library_files.hpp): stamps read once per pass,
// folders' listings, and the watched set of the kept state's files.
#include "library_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lsp {

namespace {

bool ends_with(const char *name, std::size_t n, const char *suffix) {
    const std::size_t k = std::strlen(suffix);
    return n > k && std::memcmp(name + n - k, suffix, k) == 0;
}

// Letters, digits, '_' and non-ASCII bytes: a name an import can spell.
bool importable(const char *name, std::size_t n) {
    if (n == 0)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!(c == '_' || c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// The listing's part of an entry: the name, '/' after a folder; "" for an
// entry no import finds.
std::string listed(const std::string &folder, const dirent *e) {
    const char *name = e->d_name;
    const std::size_t n = std::strlen(name);
    if (n == 0 || name[0] == '.' || std::strcmp(name, "__pycache__") == 0)
        return {};
    bool dir = false;
#if defined(_DIRENT_HAVE_D_TYPE) || defined(DT_DIR)
    if (e->d_type == DT_DIR)
        dir = true;
    else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
#else
    {
#endif
        struct stat st;
        dir = ::stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) {
        const std::size_t base = ends_with(name, n, "-stubs") ? n - 6 : n;
        return importable(name, base) ? std::string(name, n) + "/" : std::string();
    }
    for (const char *suffix : {".py", ".pyi", ".so", ".pyd"})
        if (ends_with(name, n, suffix))
            return std::string(name, n);
    return {};
}

std::uint64_t read_listing(const std::string &folder) {
    DIR *d = ::opendir(folder.c_str());
    if (!d)
        return 0;
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(d)) {
        std::string part = listed(folder, e);
        if (!part.empty())
            names.push_back(std::move(part));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ULL;
    };
    for (const std::string &name : names) {
        for (char c : name)
            mix(static_cast<unsigned char>(c));
        mix(0);
    }
    return h ? h : 1;
}

}  // namespace

std::uint64_t listing_of(const std::string &folder, const Stamp &now) {
    // every caller holds the GIL
    static auto *known = new std::unordered_map<std::string, std::pair<Stamp, std::uint64_t>>;
    if (!now.exists || !now.folder)
        return 0;
    auto it = known->find(folder);
    if (it != known->end() && it->second.first == now)
        return it->second.second;
    if (known->size() > 4096)
        known->clear();
    const std::uint64_t digest = read_listing(folder);
    (*known)[folder] = {now, digest};
    return digest;
}

std::string folder_of(const std::string &file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

const Stamp &FileStamps::stamp(const std::string &file) {
    auto it = stamps_.find(file);
    if (it == stamps_.end())
        it = stamps_.emplace(file, stat_file(file)).first;
    return it->second;
}

bool FileStamps::unchanged(const FileRef &ref) {
    const Stamp &now = stamp(ref.path);
    if (now == ref.stamp)
        return true;
    return ref.stamp.exists && ref.stamp.folder && now.exists && now.folder &&
           listing_of(ref.path, now) == ref.listing;
}

FileRef FileStamps::ref(const std::string &path) {
    FileRef r{path, stamp(path), 0};
    if (r.stamp.folder)
        r.listing = listing_of(path, r.stamp);
    return r;
}

void WatchedFiles::add(const std::string &file, long long now_ns) {
    Stamp s = stat_file(file);
    // the folder's watch starts only now
    if (recently_modified(s, now_ns)) {
        s = Stamp{};
        restat_ = true;
    }
    files_.emplace_back(file, s);
    const std::string folder = folder_of(file);
    if (folder.empty())
        watch_failed_ = true;  // a relative path: no folder to watch
    else
        add_folder(folder, now_ns);
}

void WatchedFiles::add_folder(const std::string &folder, long long now_ns, bool settle) {
    if (!folder_set_.insert(folder).second)
        return;
    // watched first: a change after the listing is read is an event
    watch_folder(folder);
    FileRef r{folder, stat_file(folder), 0};
    if (r.stamp.folder)
        r.listing = listing_of(folder, r.stamp);
    // an entry made while the request ran may be one Jedi did not see
    if (settle && recently_modified(r.stamp, now_ns)) {
        r.stamp = Stamp{};
        restat_ = true;
    }
    folders_.push_back(std::move(r));
}

WatchedFiles::Change WatchedFiles::changed() {
    const bool events = folder_events();
    if (!watch_failed_ && !events && !restat_)
        return Change::none;
    restat_ = false;
    for (const auto &[file, stamp] : files_)
        if (stat_file(file) != stamp)
            return Change::file;
    FileStamps now;
    for (const FileRef &f : folders_)
        if (!now.unchanged(f))
            return Change::folder;
    return Change::none;
}

void WatchedFiles::clear() {
    files_.clear();
    folders_.clear();
    folder_set_.clear();
    if (watch_fd_ >= 0)
        ::close(watch_fd_);
    watch_fd_ = -1;
    watch_failed_ = restat_ = false;
    watched_.clear();
}

void WatchedFiles::watch_folder(const std::string &dir) {
#if defined(__linux__)
    if (watch_failed_)
        return;
    if (dir.empty() || watched_.count(dir))
        return;
    if (watch_fd_ < 0)
        watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const uint32_t events = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    if (watch_fd_ < 0) {
        watch_failed_ = true;
        return;
    }
    // a folder that does not exist (a sys path entry not made yet) is
    // watched through the nearest one that does, where it would appear
    std::string at = dir;
    while (inotify_add_watch(watch_fd_, at.c_str(), events) < 0) {
        const std::string up = folder_of(at);
        if ((errno != ENOENT && errno != ENOTDIR) || up.empty() || up == at) {
            watch_failed_ = true;
            return;
        }
        at = up;
        if (watched_.count(at))
            break;
    }
    watched_.insert(dir);
    watched_.insert(at);
#else
    (void)dir;
    watch_failed_ = true;
#endif
}

// Whether a folder event arrived since the last call (the queue is emptied;
// an overflowed queue is an event too).
bool WatchedFiles::folder_events() {
#if defined(__linux__)
    if (watch_fd_ < 0)
        return false;
    bool any = false;
    alignas(inotify_event) char buf[8192];
    while (::read(watch_fd_, buf, sizeof buf) > 0)
        any = true;
    return any;
#else
    return true;
#endif
}

}  // namespace lsp
