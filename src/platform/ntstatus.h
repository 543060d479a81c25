#pragma once

#include "platform/win_types.h"

// The NTSTATUS values that the CNG layer returns. Failures have the top bit set, so a failed
// status is negative as a signed 32-bit number.

inline constexpr NTSTATUS MakeNtStatus(std::uint32_t value) {
    return static_cast<NTSTATUS>(value);
}

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = MakeNtStatus(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = MakeNtStatus(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = MakeNtStatus(0xC0000017u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = MakeNtStatus(0xC0000023u);
inline constexpr NTSTATUS STATUS_DATA_ERROR = MakeNtStatus(0xC000003Eu);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = MakeNtStatus(0xC00000BBu);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = MakeNtStatus(0xC00000E5u);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = MakeNtStatus(0xC0000206u);
inline constexpr NTSTATUS STATUS_NOT_FOUND = MakeNtStatus(0xC0000225u);
inline constexpr NTSTATUS STATUS_INVALID_SIGNATURE = MakeNtStatus(0xC000A000u);

inline constexpr bool BCRYPT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}
