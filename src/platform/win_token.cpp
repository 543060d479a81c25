/*
 * Answers who the process runs as: opening a token records the effective uid in a kernel object,
 * and querying it turns that uid into a SID in the caller's buffer.
 */
#include "platform/win_token.h"

#include <unistd.h>

#include <cstring>

#include "platform/sid.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"
#include "platform/win_process.h"

namespace {

class TokenObject : public Corvanta::Platform::KernelObject {
public:
    explicit TokenObject(uid_t uid) : uid(uid) {}
    // Fixed when the token is opened, so a later change of the effective uid does not show in it.
    const uid_t uid;
};

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD /*desiredAccess*/, PHANDLE token) {
    if (token == nullptr || process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = Corvanta::Platform::MakeHandle(std::make_shared<TokenObject>(geteuid()));
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD informationLength, PDWORD returnLength) {
    const auto object = Corvanta::Platform::HandleObject<TokenObject>(token);
    if (!object) {
        return FALSE;
    }
    if (informationClass != TokenUser || returnLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Corvanta::Platform::SidBytes sid = Corvanta::Platform::UserSid(object->uid);
    // With 64-bit pointers, uid 1000 needs 16 bytes for TOKEN_USER and 16 for its SID, 32 in all.
    const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
    *returnLength = needed;
    if (information == nullptr || informationLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* user = static_cast<TOKEN_USER*>(information);
    auto* sidBytes = static_cast<BYTE*>(information) + sizeof(TOKEN_USER);
    std::memcpy(sidBytes, sid.data(), sid.size());
    // Points into the caller's own buffer, so the SID lives as long as that buffer and a bytewise
    // copy elsewhere still refers to it.
    user->User.Sid = sidBytes;
    user->User.Attributes = 0;
    return TRUE;
}
