#include "runtime/worker_pool.h"

#include <exception>

WorkerPool::WorkerPool(int threads) {
    for (int w = 1; w < threads; ++w) {
        try {
            workers.emplace_back(&WorkerPool::workerLoop, this, w);
        } catch (...) {
            break;  // no thread or no memory for one more: the results do not depend on the count
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    started.notify_all();
    for (std::thread& t : workers) t.join();
}

void WorkerPool::run(const std::function<void(int)>& job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = &job;
        running = int(workers.size());
        ++generation;
    }
    started.notify_all();
    job(0);
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return running == 0; });
    current = nullptr;
}

void WorkerPool::runRethrowing(const std::function<void(int)>& job) {
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(size()));
    const std::function<void(int)> guarded = [&](int participant) {
        try {
            job(participant);
        } catch (...) {
            errors[std::size_t(participant)] = std::current_exception();
        }
    };
    run(guarded);
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

void WorkerPool::workerLoop(int participant) {
    unsigned long seen = 0;
    for (;;) {
        const std::function<void(int)>* job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            started.wait(lock, [&] { return quit || generation != seen; });
            if (quit) return;
            seen = generation;
            job = current;
        }
        (*job)(participant);
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) finished.notify_one();
    }
}
