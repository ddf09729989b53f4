#include "common/staged_outputs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {

namespace {

// The temporaries a signal handler or an exit must remove. A handler can
// reach nothing but static storage, so this list is the one process-wide
// state of the programs: fixed slots, each published by its flag only once
// its name is complete, read by the handler with async-signal-safe calls only.
constexpr int kSlots = 16;
struct Slot {
    char path[PATH_MAX];
    std::atomic<int> live{0};
};
Slot slots[kSlots];
std::atomic<int> handlersInstalled{0};

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeLiveTemporaries() {
    for (Slot& s : slots)
        if (s.live.load(std::memory_order_acquire)) unlink(s.path);
}

extern "C" void onCleanupSignal(int sig) {
    const int saved = errno;
    removeLiveTemporaries();
    // The handler was reset on entry (SA_RESETHAND): the signal, pending
    // until the handler returns, then ends the process as it would have.
    raise(sig);
    errno = saved;
}

extern "C" void onExit() {
    removeLiveTemporaries();
}

void installHandlers() {
    if (handlersInstalled.exchange(1)) return;
    atexit(onExit);
    for (int sig : kCleanupSignals) {
        struct sigaction old = {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue; // started with the signal ignored: keep it so
        struct sigaction sa = {};
        sa.sa_handler = onCleanupSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

int listTemporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = slots[i];
        if (s.live.load(std::memory_order_acquire)) continue;
        memcpy(s.path, path.c_str(), path.size() + 1);
        s.live.store(1, std::memory_order_release);
        return i;
    }
    return -1;
}

void unlistTemporary(int slot) {
    if (slot >= 0) slots[slot].live.store(0, std::memory_order_release);
}

// Holds off the cleanup signals of the calling thread while alive.
class SignalHold {
  public:
    SignalHold() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kCleanupSignals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &before);
    }
    ~SignalHold() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

  private:
    sigset_t before;
};

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1); // the whole path when there is no slash
}

// The hidden names beside target: ".<name>.tmp<pid>." and ".<name>.old<pid>.".
std::string hiddenStem(const std::string& target, const char* kind, long pid) {
    const size_t cut = target.rfind('/') + 1; // 0 when there is no slash
    return target.substr(0, cut) + "." + target.substr(cut) + kind + std::to_string(pid) + ".";
}

// Follows path's symbolic links, a missing target included, so that the
// link stays a link and its target gets the new file.
bool followLinks(const std::string& path, std::string& target, std::string& error) {
    target = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (hops == 40) {
            error = path + ": " + strerror(ELOOP);
            return false;
        }
        char buf[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), buf, sizeof buf - 1);
        if (n < 0) {
            error = path + ": cannot read the symbolic link: " + strerror(errno);
            return false;
        }
        const std::string to(buf, static_cast<size_t>(n));
        target = to[0] == '/' ? to : directoryOf(target) + "/" + to;
    }
}

// Removes the hidden files beside target that a process no longer alive
// left behind (killed before it could remove them).
void removeLeftovers(const std::string& target) {
    const std::string dir = directoryOf(target), base = baseOf(target);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const std::string own = "." + base + ".";
    while (const dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strncmp(name, own.c_str(), own.size()) != 0) continue;
        const char* kind = name + own.size();
        if (strncmp(kind, "tmp", 3) != 0 && strncmp(kind, "old", 3) != 0) continue;
        char* end = nullptr;
        errno = 0;
        const long pid = strtol(kind + 3, &end, 10);
        if (errno != 0 || end == kind + 3 || *end != '.' || pid <= 0 || pid == getpid()) continue;
        const char* n = end + 1;
        if (*n == '\0' || strspn(n, "0123456789") != strlen(n)) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue; // alive, or not ours to know
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    }
    closedir(d);
}

// fsync of a file's data, or of a directory's entries; mode, when not -1,
// given to the file first.
int syncPath(const std::string& path, int flags, int mode = -1) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    if (mode >= 0) (void)fchmod(fd, static_cast<mode_t>(mode));
    const int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// Directories whose sync the file system does not offer are taken as synced.
int syncDirectory(const std::string& dir) {
    const int err = syncPath(dir, O_DIRECTORY);
    return err == EINVAL || err == EROFS || err == EACCES ? 0 : err;
}

bool renameFlags(const std::string& from, const std::string& to, unsigned flags) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

// How an output was put into place, and so how it is undone.
enum class Placed { no, exchanged, created, linked, replaced };

} // namespace

StagedOutputs::~StagedOutputs() {
    discard();
}

std::string StagedOutputs::outputNamed(const std::string& path) const {
    for (const File& f : files)
        if (f.temp == path) return f.final;
    return path;
}

bool StagedOutputs::stage(const std::string& finalPath, std::string& error) {
    if (cleanupOnSignals) installHandlers();
    File f;
    f.final = finalPath;
    if (!followLinks(finalPath, f.target, error)) return false;
    struct stat st;
    const bool exists = stat(f.target.c_str(), &st) == 0;
    if ((exists && S_ISDIR(st.st_mode)) || finalPath.empty() || finalPath.back() == '/') {
        error = finalPath + ": is a directory";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        f.temp = finalPath;
        files.push_back(f);
        return true;
    }
    removeLeftovers(f.target);
    // A hidden name in the same directory: the rename then replaces the
    // file in one step.
    const std::string stem = hiddenStem(f.target, ".tmp", static_cast<long>(getpid()));
    for (int attempt = 0;; ++attempt) {
        f.temp = stem + std::to_string(attempt);
        // Listed before it exists, so that no signal can leave it behind.
        f.slot = cleanupOnSignals ? listTemporary(f.temp) : -1;
        // The mode of the file it replaces is given at the commit: until
        // then the data is the user's alone, and can be written whatever
        // that mode is.
        const int fd =
            open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
        if (fd >= 0) {
            if (exists) f.mode = static_cast<int>(st.st_mode & 07777);
            close(fd);
            f.pending = true;
            break;
        }
        const int err = errno;
        unlistTemporary(f.slot);
        if (err == EEXIST && attempt < 100) continue;
        error =
            finalPath + ": cannot create a file in " + directoryOf(f.target) + ": " + strerror(err);
        return false;
    }
    files.push_back(f);
    return true;
}

bool StagedOutputs::commit(std::string& error) {
    SignalHold hold;
    std::vector<std::string> dirs;
    for (const File& f : files) {
        if (!f.pending) continue;
        if (const int err = syncPath(f.temp, 0, f.mode)) {
            error = f.final + ": cannot be synced: " + strerror(err);
            discard();
            return false;
        }
        const std::string dir = directoryOf(f.target);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    auto syncDirs = [&]() {
        int first = 0;
        for (const std::string& d : dirs)
            if (const int err = syncDirectory(d); err && !first) first = err;
        return first;
    };
    if (const int err = syncDirs()) {
        error = files.front().final + ": its directory cannot be synced: " + strerror(err);
        discard();
        return false;
    }

    // Each output in its place: an existing file exchanged with its
    // temporary (which then holds the old file, so that it can be put back),
    // a new one created without replacing anything.
    std::vector<Placed> placed(files.size(), Placed::no);
    std::vector<std::string> backups(files.size());
    size_t failedAt = files.size();
    int failure = 0;
    for (size_t i = 0; i < files.size() && failedAt == files.size(); ++i) {
        File& f = files[i];
        if (!f.pending) continue;
        struct stat st;
        const bool exists = lstat(f.target.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            failure = EISDIR;
        } else if (exists) {
            if (renameFlags(f.temp, f.target, RENAME_EXCHANGE)) {
                placed[i] = Placed::exchanged;
            } else if (errno == EINVAL || errno == ENOSYS) {
                // No exchange on this file system: the old file kept under a
                // second name while the temporary replaces it.
                backups[i] = hiddenStem(f.target, ".old", static_cast<long>(getpid())) + "0";
                const bool kept = link(f.target.c_str(), backups[i].c_str()) == 0;
                if (rename(f.temp.c_str(), f.target.c_str()) == 0) {
                    placed[i] = kept ? Placed::linked : Placed::replaced;
                } else {
                    failure = errno;
                    if (kept) unlink(backups[i].c_str());
                }
            } else {
                failure = errno;
            }
        } else if (renameFlags(f.temp, f.target, RENAME_NOREPLACE) ||
                   ((errno == EINVAL || errno == ENOSYS) &&
                    rename(f.temp.c_str(), f.target.c_str()) == 0)) {
            placed[i] = Placed::created;
        } else {
            failure = errno;
        }
        if (failure) failedAt = i;
    }

    if (failedAt < files.size()) {
        // Back as they were, the last one placed first.
        for (size_t j = failedAt; j-- > 0;) {
            File& f = files[j];
            switch (placed[j]) {
            case Placed::exchanged:
                (void)renameFlags(f.temp, f.target, RENAME_EXCHANGE);
                break;
            case Placed::created:
                unlink(f.target.c_str());
                f.pending = false;
                unlistTemporary(f.slot);
                break;
            case Placed::linked:
                (void)rename(backups[j].c_str(), f.target.c_str());
                f.pending = false;
                unlistTemporary(f.slot);
                break;
            case Placed::replaced: // the old file is gone: nothing to put back
                f.pending = false;
                unlistTemporary(f.slot);
                break;
            case Placed::no:
                break;
            }
        }
        (void)syncDirs();
        error = files[failedAt].final + ": cannot be replaced: " + strerror(failure);
        discard();
        return false;
    }

    // Every output in place: the old files go. The run has succeeded even
    // when the renames cannot be synced now; the system writes them later.
    (void)syncDirs();
    for (size_t i = 0; i < files.size(); ++i) {
        File& f = files[i];
        if (!f.pending) continue;
        if (placed[i] == Placed::exchanged) unlink(f.temp.c_str());
        if (placed[i] == Placed::linked) unlink(backups[i].c_str());
        unlistTemporary(f.slot);
        f.pending = false;
    }
    return true;
}

void StagedOutputs::discard() {
    for (File& f : files) {
        if (!f.pending) continue;
        unlink(f.temp.c_str());
        unlistTemporary(f.slot);
        f.pending = false;
    }
}

} // namespace ov
