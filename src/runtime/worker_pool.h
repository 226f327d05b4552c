#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A fixed set of threads that run one job at a time together with the
// calling thread. Plain std::thread: no threading runtime beyond the C++
// library, which the Windows build links statically.
struct WorkerPool {
    // Up to threads - 1 workers; fewer when the system refuses to start more.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Participants, the calling thread included.
    int size() const { return int(workers.size()) + 1; }

    // Runs job(participant) on every participant at once, the calling
    // thread as participant 0; returns when all have returned. The job must
    // not throw.
    void run(const std::function<void(int)>& job);
    // The same for a job that may throw (allocating storage, say): each
    // participant's exception is caught on its thread, and once all have
    // returned the lowest participant's is thrown again on the caller's.
    void runRethrowing(const std::function<void(int)>& job);

    void workerLoop(int participant);

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable started, finished;
    const std::function<void(int)>* current = nullptr;
    unsigned long generation = 0;
    int running = 0;
    bool quit = false;
};
