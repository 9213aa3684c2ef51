// The documentation store's folders and files, reached safely: the user's
// folder and the shared base folder opened and checked (owner, mode, a
// regular file, never through a symlink, never blocking), the data file
// read whole, the write lock taken, the temp files of killed writers
// removed. POSIX calls only: no Python object is touched, so the callers
// (doc_store.cpp) release the GIL around them.
#pragma once

#include "doc_store.hpp"

#include <string>
#include <vector>

namespace lsp::store {

inline constexpr const char *data_name = "doc-cache.bin";
// how long a write waits for the lock another process holds
inline constexpr long long lock_wait_ns = 2'000'000'000LL;

// Why a folder or file is not used, beside errno values.
inline constexpr int refused_kind =
    -1;  // not a regular file: a FIFO, socket, device, symlink, folder
inline constexpr int refused_owner = -2;  // owned by another user
inline constexpr int refused_mode = -3;   // writable by the group or others

// Who may have made a folder or file the process reads: its user alone (the
// user's store), or its user or root (the shared base store); either way not
// writable by the group or others (who could plant records).
enum class Trust { own, shared };

// The user's cache folder for the store: under XDG_CACHE_HOME, else HOME's;
// "" when neither is an absolute path.
std::string default_directory();
// An absolute folder from a setting: a relative one is taken from the
// process's working folder; trailing slashes dropped.
std::string absolute_folder(std::string dir);
// mkdir -p, each folder made readable by the user only; errno on failure.
int make_directories(const std::string &dir);
// A descriptor on the folder that passes the checks of `t`; -1 with `error`
// set (ENOENT when it is missing).
int open_folder(const std::string &dir, Trust t, int &error);
// The whole file `name` of the folder `dir`; false (with `error`) when it is
// missing, refused or too big.
bool read_file(int dir, const char *name, Trust t, std::string &out, int &error);
// The records of a store's file; empty (with `error`) for a folder or file
// refused or missing, and for a damaged or foreign file (error 0).
std::vector<Record> read_store(const std::string &folder, Trust t, const Header &h, int &error);
// Writes all of `bytes`; false on a failed write (errno set).
bool write_all(int fd, const std::string &bytes);
// The write lock of the folder, waited for lock_wait_ns at most; -1 with
// `error` set (EWOULDBLOCK: held too long by another process).
int take_lock(int dir, int &error);
// The temp file of the writer `pid`: "doc-cache.bin.<pid>.tmp".
std::string temp_name(long pid);
// Removes the temp files of writers killed mid-write; called with the lock
// held.
void remove_stale_temps(int dir);

}  // namespace lsp::store
