#include "common/parallel_parts.h"

#include <exception>
#include <thread>
#include <vector>

namespace ov {

void runInParallel(size_t n, const std::function<void(size_t)>& part) {
    if (n == 0) return;
    std::vector<std::exception_ptr> failures(n);
    auto guarded = [&](size_t i) {
        try {
            part(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    size_t started = 1;
    try {
        threads.reserve(n - 1);
        for (; started < n; ++started)
            threads.emplace_back(guarded, started);
    } catch (const std::exception&) {
        // No more threads (std::system_error) or no room to keep them
        // (std::bad_alloc): the parts not started run here.
    }
    guarded(0);
    for (size_t i = started; i < n; ++i)
        guarded(i);
    for (std::thread& t : threads)
        t.join();
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
}

} // namespace ov
