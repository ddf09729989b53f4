// Parts of one job run at once on threads, without ever ending the process:
// a thread that cannot be started (a process or memory limit) leaves its
// part to the calling thread, and an exception of a part is carried to the
// caller once every thread has joined (an exception escaping a thread, or a
// joinable thread destroyed, would terminate the process).
#pragma once

#include <cstddef>
#include <functional>

namespace ov {

// Runs part(0) .. part(n - 1): part 0 on the calling thread, each other on
// a thread of its own (or, if that thread cannot be started, on the calling
// thread after part 0). Returns once all have ended; the first exception of
// a part (in part order) is then rethrown.
void runInParallel(size_t n, const std::function<void(size_t)>& part);

} // namespace ov
