#pragma once
#include <pthread.h>

// A thread the program starts itself, and the one process-wide mutex.
// Failures print a fixed message on the error stream and return a code; nothing throws.
class Thread {
public:
    Thread();

    // Starts `entry(arg)` on a new, detached thread: it releases its resources when it
    // ends. The thread blocks the asynchronous signals: they reach R's thread only.
    // Returns 0, or the thread library's error number.
    int Create(void *(*entry)(void *), void *arg);

    // Starts `entry()` as Create does, on a thread whose handle nobody needs.
    template <void (*entry)()>
    static int Start() {
        Thread thread;
        return thread.Create([](void *) -> void * {
            entry();
            return nullptr;
        }, nullptr);
    }

    // Threads are detached, so there is nothing to wait for: always 0.
    int Join();

    // The global mutex: initialise once before any other thread exists, then lock and
    // unlock in pairs on one thread. Each returns 0, or -1 after printing its message.
    static int InitMutex();
    static int LockMutex();
    static int UnlockMutex();

    static pthread_mutex_t mutex;

private:
    pthread_t handle;
};
