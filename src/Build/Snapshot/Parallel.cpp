// Index-parallel work for snapshot revalidation: small batches on the caller, larger ones on a pool.
#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "Zarn/Async/ThreadPool.hpp"
#include "Zarn/Build/Snapshot/Detail.hpp"

namespace Zarn::Build::Snapshot::Detail {

namespace {

// Below this many indices a pool costs more than it saves.
constexpr std::size_t kParallelThreshold = 32;

}  // namespace

void parallel_for_indices(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count < kParallelThreshold) {
        for (std::size_t index = 0; index < count; ++index) body(index);
        return;
    }
    const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    std::exception_ptr first_failure;
    {
        Concurrency::ThreadPool pool(std::min(count, hardware), 0);
        std::vector<std::future<void>> done;
        done.reserve(count);
        for (std::size_t index = 0; index < count; ++index)
            done.push_back(pool.submit([&body, index] { body(index); }));
        for (std::future<void>& task : done) {
            try {
                task.get();
            } catch (...) {
                if (!first_failure) first_failure = std::current_exception();
            }
        }
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace Zarn::Build::Snapshot::Detail
