#pragma once

// FormatMessageW and the system message texts behind it. Apart from win_error.h because it
// reads the modules' message tables and allocates with LocalAlloc, which set the last error.

#include <cstdarg>

#include "platform/win_error.h"
#include "platform/win_types.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Looks the message up in the module's table (FORMAT_MESSAGE_FROM_HMODULE, source is the
// HMODULE) and/or in the system table (FORMAT_MESSAGE_FROM_SYSTEM). With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a `LPWSTR*` that receives a LocalAlloc
// block the caller releases with LocalFree. The language is not looked at: there is one
// wording. Message texts carry no inserts, so `arguments` is never read. Returns the number
// of characters written without the terminator, or 0 with the last error set.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);

namespace Corvanta::Platform {

// The system table's text for a code (line end included), or null when it has none.
const wchar_t* SystemMessageText(DWORD code);

}  // namespace Corvanta::Platform
