// ThreadPool workers, stopping and draining.
#include "Zarn/Async/ThreadPool.hpp"

#include "Zarn/Log/Log.hpp"

namespace Zarn::Concurrency {

ThreadPool::ThreadPool(std::size_t threads, std::size_t max_queue) : max_queue_(max_queue) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
    Log::log(Log::Level::Debug, "Concurrency", "ThreadPool: started with {} threads", workers_.size());
}

ThreadPool::~ThreadPool() {
    // A throwing sink must not keep the pool from stopping: the destructor is noexcept.
    Log::log_nothrow(Log::Level::Debug, "Concurrency", "ThreadPool: stopping");
    {
        std::lock_guard lock(tasks_mutex_);
        stopping_ = true;
    }
    task_available_.notify_all();
    space_available_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ThreadPool::wait_for_room_locked(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (stopping_) throw std::runtime_error("Zarn::Concurrency::ThreadPool: submit after shutdown");
        if (max_queue_ == 0 || tasks_.size() < max_queue_) return;
        space_available_.wait(lock);
    }
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(tasks_mutex_);
            task_available_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // While stopping, the queue is drained before the worker ends.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        if (max_queue_ != 0) space_available_.notify_one();
        task();
    }
}

}  // namespace Zarn::Concurrency
