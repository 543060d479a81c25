#pragma once

// Known folders and the environment. Linux has no ProgramData folder, so asking for it
// fails and the caller's next source (the environment variable "PROGRAMDATA") decides;
// kProgramDataFallback stands in for "C:/ProgramData" at the end of that chain.
// LocalAppData is $XDG_DATA_HOME, else $HOME/.local/share; the profile is $HOME, else the
// home directory of the password database entry.

#include "platform/win_types.h"

struct KNOWNFOLDERID {
    int id;
};
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

inline constexpr KNOWNFOLDERID FOLDERID_ProgramData{1};
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData{2};
inline constexpr KNOWNFOLDERID FOLDERID_Profile{3};

inline constexpr DWORD KF_FLAG_NO_ALIAS = 0x00001000;
inline constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000;

inline constexpr const char* kProgramDataFallback = "/var/tmp";

// On success *path holds a CoTaskMemAlloc block that the caller releases with
// CoTaskMemFree; on failure *path is null. Folders are not verified and not created, so
// the flags change nothing; a token other than null (the calling user) gives E_INVALIDARG.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path);

// The value's length without terminator when it fits in `size` characters; else the size
// needed, terminator included, and the buffer is not written. 0 with ERROR_ENVVAR_NOT_FOUND
// when the variable is not set.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
