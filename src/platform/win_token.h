#pragma once

// Access tokens: the identity of a process, here its effective uid, whose SID is
// "S-1-22-1-<uid>".

#include "platform/win_security.h"
#include "platform/win_types.h"

inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
};

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

// Only the calling process (GetCurrentProcess()) has a token here.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);

// TokenUser only. The SID follows the TOKEN_USER in the caller's buffer; a buffer that is
// too small fails with ERROR_INSUFFICIENT_BUFFER and *returnLength says what is needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD informationLength, PDWORD returnLength);
