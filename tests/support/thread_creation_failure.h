#pragma once

#include <pthread.h>

namespace PxIpcTest {

// Makes every thread created in this process while the object lives fail to start (the new
// thread's default stack cannot be mapped, so std::thread throws std::system_error), then
// restores the previous default. Threads that already run are not touched.
class ScopedThreadCreationFailure {
public:
    ScopedThreadCreationFailure();
    ~ScopedThreadCreationFailure();
    ScopedThreadCreationFailure(const ScopedThreadCreationFailure&) = delete;
    ScopedThreadCreationFailure& operator=(const ScopedThreadCreationFailure&) = delete;

private:
    pthread_attr_t saved_;
};

}  // namespace PxIpcTest
