#include "thread.h"

#include "quolm.h"

#include <cstdio>

#ifndef _WIN32
#include <csignal>
#endif

pthread_mutex_t Thread::mutex;

static int reportFailure(const char *message, int result) {
    Quolm::errorLine(message);
    return result;
}

Thread::Thread() {}

#ifdef _WIN32
using SignalMask = int;  // Windows has no signal masks
static SignalMask blockAsynchronousSignals() {
    return 0;
}
static void restoreSignals(const SignalMask &) {}
#else
using SignalMask = sigset_t;

// Blocks every signal that is not the result of the thread's own fault, and returns the
// mask that was in force. A thread inherits its creator's mask: those created while it is
// in force never receive such a signal, so the kernel hands them to R's thread, where R's
// handlers (SIGPIPE, SIGCHLD, SIGINT...) expect to run.
static SignalMask blockAsynchronousSignals() {
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}

static void restoreSignals(const SignalMask &previous) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
#endif

int Thread::Create(void *(*entry)(void *), void *arg) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    SignalMask previous = blockAsynchronousSignals();
    int result = pthread_create(&handle, &attributes, entry, arg);
    restoreSignals(previous);
    pthread_attr_destroy(&attributes);
    if (result != 0) return reportFailure("Error while creating threads.", result);
    return 0;
}

int Thread::Join() {
    return 0;
}

int Thread::InitMutex() {
    if (pthread_mutex_init(&mutex, nullptr) != 0) return reportFailure("Error while initializing mutex", -1);
    return 0;
}

int Thread::LockMutex() {
    if (pthread_mutex_lock(&mutex) != 0) return reportFailure("Error while getting lock mutex", -1);
    return 0;
}

int Thread::UnlockMutex() {
    if (pthread_mutex_unlock(&mutex) != 0) return reportFailure("Error while unlock mutex", -1);
    return 0;
}
