#include "engine/query_chunk_queue.h"

namespace ov {

void QueryChunk::clearAnswers() {
    ids.clear();
    ends.clear();
    // Sets only the length: lists from an earlier use stay until answerChunk assigns over them.
    undecided.resize(static_cast<size_t>(num));
}

QueryChunk* QueryChunkQueue::acquire() {
    if (!idle.empty()) {
        QueryChunk* c = idle.back();
        idle.pop_back();
        return c;
    }
    // With capacity 8, a ninth call returns nullptr until a chunk is released.
    if (chunks.size() >= capacity) return nullptr;
    chunks.push_back(std::make_unique<QueryChunk>());
    return chunks.back().get();
}

void QueryChunkQueue::submit(QueryChunk* c) {
    {
        std::lock_guard<std::mutex> lock(m);
        // A reused chunk still holds true from its last round, and waitOldest would return it
        // unanswered.
        c->done = false;
        todo.push_back(c);
    }
    wake.notify_one();
    inFlight.push_back(c);
}

QueryChunk* QueryChunkQueue::waitOldest() {
    if (inFlight.empty()) return nullptr;
    QueryChunk* c = inFlight.front();
    inFlight.pop_front();
    std::unique_lock<std::mutex> lock(m);
    if (!c->done) {
        // Only the worker that finishes c wakes this thread: the chunks done
        // before it cost no wake-up.
        awaited = c;
        finished.wait(lock, [&] { return c->done; });
        awaited = nullptr;
    }
    // fail runs before markDone, so a chunk left unanswered by a failure is not returned as done.
    return workerFailure ? nullptr : c;
}

void QueryChunkQueue::close() {
    {
        std::lock_guard<std::mutex> lock(m);
        closing = true;
        // Dropped chunks stay in inFlight and are never marked done, so waitOldest must not
        // follow.
        todo.clear();
    }
    wake.notify_all();
}

void QueryChunkQueue::endSubmissions() {
    {
        std::lock_guard<std::mutex> lock(m);
        ended = true;
    }
    wake.notify_all();
}

QueryChunk* QueryChunkQueue::take() {
    std::unique_lock<std::mutex> lock(m);
    wake.wait(lock, [&] { return closing || ended || !todo.empty(); });
    // After endSubmissions the remaining chunks are still handed out first.
    if (todo.empty()) return nullptr;
    QueryChunk* c = todo.front();
    todo.pop_front();
    return c;
}

void QueryChunkQueue::markDone(QueryChunk* c) {
    bool awaitedChunk;
    {
        std::lock_guard<std::mutex> lock(m);
        c->done = true;
        // Compared under the lock, since waitOldest sets awaited under it.
        awaitedChunk = c == awaited;
    }
    if (awaitedChunk) finished.notify_one();
}

void QueryChunkQueue::fail(const Error& err) {
    std::lock_guard<std::mutex> lock(m);
    if (!workerFailure) workerFailure = err;
}

MaybeError QueryChunkQueue::failure() {
    std::lock_guard<std::mutex> lock(m);
    return workerFailure;
}

} // namespace ov
