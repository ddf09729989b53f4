#include "engine/query_chunk_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ov {
namespace {

// Acquires n chunks and submits each; returns them in submission order.
std::vector<QueryChunk*> submitAll(QueryChunkQueue& queue, int n) {
    std::vector<QueryChunk*> submitted;
    for (int i = 0; i < n; ++i) {
        submitted.push_back(queue.acquire());
        queue.submit(submitted.back());
    }
    return submitted;
}

// At most capacity chunks exist; a released chunk is handed out again.
TEST(QueryChunkQueue, AcquireIsBoundedAndReusesReleasedChunks) {
    QueryChunkQueue queue(3);
    std::vector<QueryChunk*> got;
    for (int i = 0; i < 3; ++i)
        got.push_back(queue.acquire());
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_EQ(queue.acquire(), nullptr);
    queue.release(got[1]);
    EXPECT_EQ(queue.acquire(), got[1]);
    EXPECT_EQ(queue.acquire(), nullptr);
}

// Chunks come back in the order they were submitted, whatever order the
// workers finish them in; then none is left.
TEST(QueryChunkQueue, WaitOldestFollowsSubmissionOrder) {
    QueryChunkQueue queue(3);
    const std::vector<QueryChunk*> submitted = submitAll(queue, 3);
    std::vector<QueryChunk*> taken;
    for (int i = 0; i < 3; ++i)
        taken.push_back(queue.take());
    EXPECT_EQ(taken, submitted);
    for (int i = 2; i >= 0; --i)
        queue.markDone(taken[static_cast<size_t>(i)]);
    for (QueryChunk* c : submitted)
        EXPECT_EQ(queue.waitOldest(), c);
    EXPECT_EQ(queue.waitOldest(), nullptr);
}

// A worker thread answers a chunk the main thread waits for; close ends the
// worker's loop.
TEST(QueryChunkQueue, WorkerThreadAndClose) {
    QueryChunkQueue queue(2);
    QueryChunk* first = queue.acquire();
    first->num = 1;
    queue.submit(first);
    int answered = 0;
    std::thread worker([&] {
        while (QueryChunk* c = queue.take()) {
            c->clearAnswers();
            c->ids.push_back(7);
            c->ends.push_back(c->ids.size());
            ++answered;
            queue.markDone(c);
        }
    });
    ASSERT_EQ(queue.waitOldest(), first);
    EXPECT_EQ(first->ids, std::vector<int32_t>{7});
    ASSERT_EQ(first->undecided.size(), 1u);
    queue.close();
    worker.join();
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(queue.failure());
}

// After endSubmissions a worker takes what is left and then ends, without
// close, while the main thread still gets every chunk back in order.
TEST(QueryChunkQueue, WorkersEndOnceTheLastSubmittedChunkIsTaken) {
    QueryChunkQueue queue(3);
    const std::vector<QueryChunk*> submitted = submitAll(queue, 3);
    std::vector<QueryChunk*> taken;
    std::thread worker([&] {
        while (QueryChunk* c = queue.take()) {
            taken.push_back(c);
            queue.markDone(c);
        }
    });
    EXPECT_EQ(queue.waitOldest(), submitted[0]);
    queue.endSubmissions();
    worker.join(); // returns: take ended the loop
    EXPECT_EQ(taken, submitted);
    EXPECT_EQ(queue.waitOldest(), submitted[1]);
    EXPECT_EQ(queue.waitOldest(), submitted[2]);
    EXPECT_EQ(queue.waitOldest(), nullptr);
    EXPECT_EQ(queue.take(), nullptr);
}

// close drops the chunks no worker has taken yet.
TEST(QueryChunkQueue, CloseDropsUntakenChunks) {
    QueryChunkQueue queue(2);
    queue.submit(queue.acquire());
    queue.close();
    EXPECT_EQ(queue.take(), nullptr);
}

// After a worker's failure the main thread gets no more chunks, and the
// first error is the one kept.
TEST(QueryChunkQueue, FailureStopsTheWritingAndKeepsTheFirstError) {
    QueryChunkQueue queue(2);
    QueryChunk* a = queue.acquire();
    QueryChunk* b = queue.acquire();
    queue.submit(a);
    queue.submit(b);
    queue.markDone(queue.take());
    queue.fail(outOfMemory(100));
    queue.fail(outOfMemory(200));
    queue.markDone(queue.take());
    EXPECT_EQ(queue.waitOldest(), nullptr);
    ASSERT_TRUE(queue.failure());
    EXPECT_EQ(queue.failure()->bytes, 100u);
}

} // namespace
} // namespace ov
