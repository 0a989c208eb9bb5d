// The few threading services the Flate stage needs, over the system's own:
// Windows' threads, slim locks and condition variables on Windows, POSIX
// threads elsewhere. Nothing here allocates; a thread that cannot be started
// says so, and the caller carries on without it.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace zreps::wide {

// A mutual-exclusion lock, taken and given back by the same thread.
class ThreadLock {
public:
    ThreadLock() noexcept;
    ~ThreadLock();
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;
    void lock() noexcept;
    void unlock() noexcept;

private:
    friend class ThreadSignal;
#if defined(_WIN32)
    void* lock_ = nullptr;  // an SRWLOCK, one pointer wide
#else
    pthread_mutex_t lock_;
#endif
};

// Holds a ThreadLock for the scope.
class HeldLock {
public:
    explicit HeldLock(ThreadLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~HeldLock() { lock_.unlock(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    ThreadLock& lock_;
};

// A condition variable: wait() gives the lock back while it sleeps and takes
// it again before it returns, and may return without a wake, so callers test
// their condition in a loop.
class ThreadSignal {
public:
    ThreadSignal() noexcept;
    ~ThreadSignal();
    ThreadSignal(const ThreadSignal&) = delete;
    ThreadSignal& operator=(const ThreadSignal&) = delete;
    void wait(ThreadLock& held) noexcept;
    void wakeAll() noexcept;

private:
#if defined(_WIN32)
    void* signal_ = nullptr;  // a CONDITION_VARIABLE, one pointer wide
#else
    pthread_cond_t signal_;
#endif
};

// One thread that runs body(argument) and ends; join() waits for its end.
class WorkerThread {
public:
    WorkerThread() noexcept = default;
    ~WorkerThread() { join(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // False when the system gives no thread; nothing then runs.
    bool start(void (*body)(void*), void* argument) noexcept;
    void join() noexcept;
    bool running() const noexcept { return running_; }

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    pthread_t thread_{};
#endif
    void (*body_)(void*) = nullptr;
    void* argument_ = nullptr;
    bool running_ = false;
    friend struct WorkerThreadStart;
};

// Processors the system lets the process run on now, at least 1.
int32_t processorCount() noexcept;

}  // namespace zreps::wide
