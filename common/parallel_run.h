// Runs a function on several threads, and degrades to fewer when the system
// refuses to start more (a process or memory limit) instead of ending the
// process.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace ov {

// Calls fn(0), ..., fn(n - 1), each once: fn(0) on the calling thread, the
// others on threads of their own. A call whose thread cannot be started runs
// on the calling thread after fn(0), so every call is made whatever the
// limits; returns once all have returned. fn must not throw on the threads
// it starts; what it throws on the calling thread goes on to the caller once
// the threads have joined.
template <class Fn> void runParallel(size_t n, const Fn& fn) {
    std::vector<std::thread> pool;
    size_t started = 1;
    try {
        pool.reserve(n > 0 ? n - 1 : 0);
        for (; started < n; ++started)
            pool.emplace_back(fn, started);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    std::exception_ptr failure;
    try {
        if (n > 0) fn(size_t{0});
        for (size_t i = started; i < n; ++i)
            fn(i);
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::thread& t : pool)
        t.join();
    if (failure) std::rethrow_exception(failure);
}

} // namespace ov
