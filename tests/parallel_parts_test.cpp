#include "common/parallel_parts.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace ov {
namespace {

// Every part runs exactly once; the first failing part's exception reaches
// the caller only after every part has ended (none is cut short).
TEST(RunInParallel, EveryPartRunsOnceAndAFailureComesAfterAll) {
    for (size_t n : {0, 1, 2, 7}) {
        SCOPED_TRACE(n);
        std::vector<std::atomic<int>> runs(n);
        runInParallel(n, [&](size_t i) { ++runs[i]; });
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(runs[i].load(), 1) << "part " << i;
    }
    std::atomic<int> ended{0};
    try {
        runInParallel(6, [&](size_t i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(i == 5 ? 50 : 1));
            ++ended;
            if (i == 2 || i == 4) throw ErrorException(internalError("part " + std::to_string(i)));
        });
        FAIL() << "no exception";
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.error.message(), "bug: part 2");
    }
    EXPECT_EQ(ended.load(), 6);
}

// Under an address-space limit that leaves room for a few 8 MB thread stacks
// at most, 64 parts of 20 ms; exits 0 when all were done.
[[noreturn]] void runUnderAddressLimit() {
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%ld", &pages) != 1) _exit(2);
    fclose(f);
    const rlim_t room =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (rlim_t{64} << 20);
    const rlimit limit{room, room};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    std::atomic<int> done{0};
    runInParallel(64, [&](size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
    });
    _exit(done.load() == 64 ? 0 : 1);
}

// The parts of the threads that cannot be started run on the calling
// thread: all are done, and the process goes on.
TEST(RunInParallel, PartsOfThreadsThatCannotStartRunOnTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
#endif
    EXPECT_EXIT(runUnderAddressLimit(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace ov
