/*
 * Names the calling thread through pthreads, with a fixed pseudo handle standing for whichever
 * thread uses it.
 */
#include "platform/win_thread.h"

#include <pthread.h>

#include <cstdint>
#include <string>

#include "platform/platform_text.h"
#include "platform/win_error.h"

namespace {

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
constexpr size_t kThreadNameBytes = 15;

}  // namespace

HANDLE GetCurrentThread() {
    return kCurrentThread;
}

HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) {
    if (thread != kCurrentThread || description == nullptr) {
        return E_INVALIDARG;
    }
    std::string name = Corvanta::Platform::ToNative(description);
    if (name.size() > kThreadNameBytes) {
        // name[cut] is the first byte dropped: if a two-byte character fills bytes 14 and 15, cut
        // moves to 14 and the whole character goes.
        size_t cut = kThreadNameBytes;
        // Step back over continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    // The error number is the return value here, not errno.
    const int result = pthread_setname_np(pthread_self(), name.c_str());
    return HRESULT_FROM_WIN32(Corvanta::Platform::Win32ErrorFromErrno(result));
}
