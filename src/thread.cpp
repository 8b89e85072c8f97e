#include "thread.h"

#include "quolm.h"

#include <cstdio>

pthread_mutex_t Thread::mutex;

static int reportFailure(const char *message, int result) {
    Quolm::errorLine(message);
    return result;
}

Thread::Thread() {}

int Thread::Create(void *(*entry)(void *), void *arg) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int result = pthread_create(&handle, &attributes, entry, arg);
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
