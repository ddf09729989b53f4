#include "common/staged_outputs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// A link is replaced by way of its target, so the link stays a link.
std::string resolvedTarget(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

} // namespace

StagedOutputs::~StagedOutputs() {
    discard();
}

bool StagedOutputs::stage(const std::string& finalPath, std::string& error) {
    if (cleanupOnSignals) installHandlers();
    File f;
    f.final = finalPath;
    const std::string target = resolvedTarget(finalPath);
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if ((exists && S_ISDIR(st.st_mode)) || finalPath.empty() || finalPath.back() == '/') {
        error = finalPath + ": is a directory";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        f.temp = finalPath;
        files.push_back(f);
        return true;
    }
    // A hidden name in the same directory: the rename then replaces the
    // file in one step.
    const size_t cut = target.rfind('/') + 1; // 0 when there is no slash
    const std::string stem = target.substr(0, cut) + "." + target.substr(cut) + ".tmp" +
                             std::to_string(static_cast<long>(getpid())) + ".";
    for (int attempt = 0;; ++attempt) {
        f.temp = stem + std::to_string(attempt);
        // Listed before it exists, so that no signal can leave it behind.
        f.slot = cleanupOnSignals ? listTemporary(f.temp) : -1;
        const int fd = open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (exists) (void)fchmod(fd, st.st_mode & 07777);
            close(fd);
            f.pending = true;
            break;
        }
        const int err = errno;
        unlistTemporary(f.slot);
        if (err == EEXIST && attempt < 100) continue;
        error =
            finalPath + ": cannot create a file in " + directoryOf(target) + ": " + strerror(err);
        return false;
    }
    files.push_back(f);
    return true;
}

bool StagedOutputs::commit(std::string& error) {
    SignalHold hold;
    bool ok = true;
    for (File& f : files) {
        if (!f.pending) continue;
        if (ok && rename(f.temp.c_str(), resolvedTarget(f.final).c_str()) != 0) {
            error = f.final + ": cannot be replaced: " + strerror(errno);
            ok = false;
        }
        if (!ok) unlink(f.temp.c_str());
        unlistTemporary(f.slot);
        f.pending = false;
    }
    return ok;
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
