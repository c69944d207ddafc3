// ThreadPool: draining on destruction, bounded queues, shutdown errors and throwing tasks.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Zarn/Async/ThreadPool.hpp"
#include "Zarn/Log/Log.hpp"

using Zarn::Concurrency::ThreadPool;

namespace {
// Exercises a thread pool whose constructor takes a worker count and a queue bound, with 0 meaning
// no bound. Tests hold workers on a promise or latch so that the queue is in a known state, then
// open the gate and read results through the futures from submit. The order of those steps
// matters: a gate opened too late leaves the pool's destructor or a blocked submitter waiting
// forever.
constexpr const char* kShutdownMessage = "Zarn::Concurrency::ThreadPool: submit after shutdown";
}  // namespace

TEST(AsyncThreadPool, DestructionRunsEveryQueuedTask) {
    // The futures live outside the block so that they can be read after the pool is gone.
    std::vector<std::future<int>> futures;
    std::promise<void> gate;
    {
        ThreadPool pool(2, 0);
        auto opened = gate.get_future().share();
        // Two gate tasks tie up both workers, so the 1000 tasks that follow pile up in the queue.
        for (int i = 0; i < 2; ++i)
            futures.push_back(pool.submit([opened] {
                opened.wait();
                return -1;
            }));
        for (int i = 0; i < 1000; ++i) futures.push_back(pool.submit([i] { return i; }));
        // Must come before the block ends, or the destructor would wait for two tasks that never
        // finish.
        gate.set_value();
    }
    for (int i = 0; i < 1000; ++i) {
        // A zero wait proves the result was there when the destructor returned. The offset of 2
        // skips the gate tasks.
        ASSERT_EQ(futures[static_cast<std::size_t>(i) + 2].wait_for(std::chrono::seconds(0)),
                  std::future_status::ready);
        EXPECT_EQ(futures[static_cast<std::size_t>(i) + 2].get(), i);
    }
}

TEST(AsyncThreadPool, BoundedQueueBlocksTheSubmitterUntilATaskIsTaken) {
    ThreadPool pool(1, 1);
    std::promise<void> release_worker;
    std::latch worker_busy(1);
    auto released = release_worker.get_future().share();
    auto first = pool.submit([&] {
        worker_busy.count_down();
        released.wait();
    });
    // The worker must have taken the first task before the second is submitted. Otherwise the
    // first could still fill the only slot and this thread would block before it can release the
    // worker.
    worker_busy.wait();
    auto second = pool.submit([] {});  // fills the queue, returns at once

    std::promise<void> third_submitted;
    // The third submit is expected to block, so it gets its own thread; the promise is set only
    // once submit has returned.
    std::thread submitter([&] {
        auto third = pool.submit([] {});
        third_submitted.set_value();
        third.get();
    });
    auto submitted = third_submitted.get_future();
    EXPECT_EQ(submitted.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The worker now finishes the first task and takes the second, which frees the slot for the
    // third.
    release_worker.set_value();
    submitted.wait();
    submitter.join();
    first.get();
    second.get();
}

TEST(AsyncThreadPool, UnboundedQueueNeverBlocks) {
    ThreadPool pool(1, 0);
    std::promise<void> release;
    auto released = release.get_future().share();
    pool.submit([released] { released.wait(); }).wait_for(std::chrono::seconds(0));
    std::vector<std::future<void>> queued;
    // Nothing can finish until release is set below, so a submit that blocked would hang the test
    // here.
    for (int i = 0; i < 500; ++i) queued.push_back(pool.submit([] {}));
    release.set_value();
    for (auto& future : queued) future.get();
}

TEST(AsyncThreadPool, SubmittersDuringShutdownGetTheRuntimeError) {
    std::promise<void> release_worker;
    std::latch worker_busy(1);
    std::optional<std::future<void>> inner_result;
    std::promise<void> blocked_submitter_result;
    auto pool = std::make_unique<ThreadPool>(1, 1);
    auto released = release_worker.get_future().share();
    // The raw pointer stays usable inside the task because the destructor joins the worker before
    // the pool's memory is freed.
    ThreadPool* raw = pool.get();

    // The running task waits for shutdown to begin, then submits to its own pool.
    auto self_submitting = pool->submit([&, released] {
        worker_busy.count_down();
        released.wait();
        (void)raw->submit([] {});  // throws: the pool is stopping
    });
    worker_busy.wait();
    // With the worker held, this task fills the single slot, so the next submit cannot be
    // accepted.
    auto filler = pool->submit([] {});
    std::thread blocked([&] {
        try {
            (void)raw->submit([] {});
            blocked_submitter_result.set_value();
        } catch (...) {
            blocked_submitter_result.set_exception(std::current_exception());
        }
    });
    // Destruction waits for the held worker, so it runs on its own thread while this one goes on
    // to release that worker.
    std::thread destroyer([&] { pool.reset(); });
    // The destructor sets `stopping` and wakes the blocked submitter before it joins the worker;
    // only then is the running task let go.
    auto blocked_outcome = blocked_submitter_result.get_future();
    try {
        // Returns only once the blocked submit has ended, which shows that shutdown has begun and
        // the worker may be released.
        blocked_outcome.get();
        FAIL() << "blocked submitter was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), kShutdownMessage);
    }
    release_worker.set_value();
    destroyer.join();
    blocked.join();
    try {
        // The inner submit threw inside the task, so its error arrives through the task's own
        // future.
        self_submitting.get();
        FAIL() << "task submitted to its stopping pool";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), kShutdownMessage);
    }
    // A task queued before shutdown still runs; a dropped one would make get() throw.
    filler.get();
}

TEST(AsyncThreadPool, ThrowingTaskReachesItsFutureAndThePoolRunsOn) {
    ThreadPool pool(2, 0);
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto bad = pool.submit([]() -> int { throw std::logic_error("task failed"); });
    auto good = pool.submit([] { return 5; });
    EXPECT_THROW(bad.get(), std::logic_error);
    EXPECT_EQ(good.get(), 5);
    EXPECT_EQ(pool.submit([] { return 6; }).get(), 6);
}

TEST(AsyncThreadPool, ThrowingLogSinkDoesNotStopTheDestructor) {
    Zarn::Log::reset_for_testing();
    Zarn::Log::set_enabled(true);
    std::vector<std::future<int>> futures;
    std::promise<void> gate;
    {
        ThreadPool pool(1, 0);
        // Registered after the pool is built, so messages logged by the constructor itself do not
        // reach the throwing sink.
        const auto id =
            Zarn::Log::register_sink([](auto, auto, auto, const auto&) { throw std::runtime_error("sink"); });
        (void)id;
        auto opened = gate.get_future().share();
        futures.push_back(pool.submit([opened] {
            opened.wait();
            return 0;
        }));
        for (int i = 1; i <= 10; ++i) futures.push_back(pool.submit([i] { return i; }));
        gate.set_value();
    }
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(futures[static_cast<std::size_t>(i)].get(), i);
    // The log's state outlives the test, so the throwing sink must be cleared for tests that run
    // later in the process.
    Zarn::Log::reset_for_testing();
}
