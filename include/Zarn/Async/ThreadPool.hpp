// ThreadPool: a fixed set of workers over a bounded or unbounded queue of tasks.
//
//   Zarn::Concurrency::ThreadPool pool(4, 0);
//   auto digest = pool.submit([&] { return hash(file); });
//   use(digest.get());  // rethrows what the task threw
// Destroying the pool runs every queued task, then joins the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace Zarn::Concurrency {

class ThreadPool {
  public:
    // `max_queue` 0 means unbounded; otherwise submit waits while that many tasks wait.
    ThreadPool(std::size_t threads, std::size_t max_queue);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Stops accepting tasks, drains the queue and joins the workers. Not callable from a worker.
    ~ThreadPool();

    // Queues `callable`; throws std::runtime_error once the pool is stopping.
    template <typename Callable>
    [[nodiscard]] auto submit(Callable&& callable) -> std::future<std::invoke_result_t<std::decay_t<Callable>>>;

    [[nodiscard]] std::uint64_t submitted() const noexcept { return submitted_.load(); }
    [[nodiscard]] std::uint64_t completed() const noexcept { return completed_.load(); }

  private:
    template <typename R>
    void push_locked(std::shared_ptr<std::packaged_task<R()>> task);
    // Waits for room (bounded queue) and throws when stopping; caller holds tasks_mutex_.
    void wait_for_room_locked(std::unique_lock<std::mutex>& lock);
    void worker_loop();

    std::size_t max_queue_;
    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;
    std::mutex tasks_mutex_;
    std::condition_variable task_available_;
    std::condition_variable space_available_;
    std::atomic<std::uint64_t> submitted_{0};
    std::atomic<std::uint64_t> completed_{0};
    std::atomic<std::uint64_t> reserved_{0};
    bool stopping_ = false;
};

template <typename R>
void ThreadPool::push_locked(std::shared_ptr<std::packaged_task<R()>> task) {
    tasks_.emplace_back([task = std::move(task), this] {
        (*task)();
        completed_.fetch_add(1);
    });
}

template <typename Callable>
auto ThreadPool::submit(Callable&& callable) -> std::future<std::invoke_result_t<std::decay_t<Callable>>> {
    using R = std::invoke_result_t<std::decay_t<Callable>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Callable>(callable));
    auto future = task->get_future();
    {
        std::unique_lock lock(tasks_mutex_);
        wait_for_room_locked(lock);
        push_locked<R>(std::move(task));
        submitted_.fetch_add(1);
    }
    task_available_.notify_one();
    return future;
}

}  // namespace Zarn::Concurrency
