#include "support/thread_creation_failure.h"

#include <cstddef>
#include <system_error>

namespace PxIpcTest {

namespace {

// More than any address space holds; larger than every stack the C library keeps for reuse.
constexpr std::size_t kUnmappableStack = std::size_t{1} << 60;

void Check(int error, const char* what) {
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), what);
    }
}

}  // namespace

ScopedThreadCreationFailure::ScopedThreadCreationFailure() {
    Check(pthread_getattr_default_np(&saved_), "pthread_getattr_default_np");
    pthread_attr_t huge;
    Check(pthread_attr_init(&huge), "pthread_attr_init");
    const int set = pthread_attr_setstacksize(&huge, kUnmappableStack);
    const int installed = set == 0 ? pthread_setattr_default_np(&huge) : set;
    pthread_attr_destroy(&huge);
    if (installed != 0) {
        pthread_attr_destroy(&saved_);
        Check(installed, "pthread_setattr_default_np");
    }
}

ScopedThreadCreationFailure::~ScopedThreadCreationFailure() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
}

}  // namespace PxIpcTest
