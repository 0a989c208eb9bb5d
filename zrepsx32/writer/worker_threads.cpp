// Threads, locks and condition variables on Windows and on POSIX systems.
#include "zrepsx32/writer/worker_threads.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace zreps::wide {

// A worker needs little stack: it only calls the compressor, which keeps its
// state in its own block.
constexpr unsigned kWorkerStackBytes = 256 * 1024;

struct WorkerThreadStart {
#if defined(_WIN32)
    static DWORD WINAPI run(LPVOID thread) {
#else
    static void* run(void* thread) {
#endif
        auto* self = static_cast<WorkerThread*>(thread);
        self->body_(self->argument_);
        return 0;
    }
};

#if defined(_WIN32)

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

ThreadLock::ThreadLock() noexcept { InitializeSRWLock(reinterpret_cast<SRWLOCK*>(&lock_)); }
ThreadLock::~ThreadLock() = default;
void ThreadLock::lock() noexcept { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }
void ThreadLock::unlock() noexcept { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&lock_)); }

ThreadSignal::ThreadSignal() noexcept { InitializeConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(&signal_)); }
ThreadSignal::~ThreadSignal() = default;
void ThreadSignal::wait(ThreadLock& held) noexcept {
    SleepConditionVariableSRW(reinterpret_cast<CONDITION_VARIABLE*>(&signal_), reinterpret_cast<SRWLOCK*>(&held.lock_),
                              INFINITE, 0);
}
void ThreadSignal::wakeAll() noexcept { WakeAllConditionVariable(reinterpret_cast<CONDITION_VARIABLE*>(&signal_)); }

bool WorkerThread::start(void (*body)(void*), void* argument) noexcept {
    if (running_) return false;
    body_ = body;
    argument_ = argument;
    handle_ = CreateThread(nullptr, kWorkerStackBytes, WorkerThreadStart::run, this, STACK_SIZE_PARAM_IS_A_RESERVATION,
                           nullptr);
    running_ = handle_ != nullptr;
    return running_;
}

void WorkerThread::join() noexcept {
    if (!running_) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
    running_ = false;
}

int32_t processorCount() noexcept {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int32_t count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
}

#else

ThreadLock::ThreadLock() noexcept { pthread_mutex_init(&lock_, nullptr); }
ThreadLock::~ThreadLock() { pthread_mutex_destroy(&lock_); }
void ThreadLock::lock() noexcept { pthread_mutex_lock(&lock_); }
void ThreadLock::unlock() noexcept { pthread_mutex_unlock(&lock_); }

ThreadSignal::ThreadSignal() noexcept { pthread_cond_init(&signal_, nullptr); }
ThreadSignal::~ThreadSignal() { pthread_cond_destroy(&signal_); }
void ThreadSignal::wait(ThreadLock& held) noexcept { pthread_cond_wait(&signal_, &held.lock_); }
void ThreadSignal::wakeAll() noexcept { pthread_cond_broadcast(&signal_); }

bool WorkerThread::start(void (*body)(void*), void* argument) noexcept {
    if (running_) return false;
    body_ = body;
    argument_ = argument;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    running_ = pthread_create(&thread_, &attributes, WorkerThreadStart::run, this) == 0;
    pthread_attr_destroy(&attributes);
    return running_;
}

void WorkerThread::join() noexcept {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
}

int32_t processorCount() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int32_t>(online) : 1;
}

#endif

}  // namespace zreps::wide
