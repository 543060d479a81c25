#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/win_types.h"

// The shared IPC directory: the one directory that holds every named object of the IPC layer
// (the server registry's segment and its lock file). Every process of one user during one boot
// of the machine resolves the same path, so products find the registry the server writes:
//   <ProgramData>/Corvanta/PXSDK/<HEX(profile folder name)>/interprocess/<boot stamp>
// with a private fallback under LocalAppData when a level cannot be made the user's own. The
// product level is open to every account, so the levels below it are used only when they are
// the user's own directories that nobody else may write, never through a link.
namespace Corvanta::Ipc {

// Resolves (and creates as needed) the shared IPC directory; `out` gets the path without a
// trailing "/". Throws boost::interprocess::interprocess_exception when no directory can be
// had.
void get_shared_dir(std::string& out);

// Opens the file of a named object (the registry's segment or its lock) at `path` with
// `access` (O_RDONLY or O_RDWR), never through a link. -1 with errno set when it cannot be
// opened (ENOENT when it is missing). A regular file of the user's own with group or other
// access bits (as earlier releases made them) is made 0600 and used; `loosenedMode`, when
// given, then gets the mode it had (else 0), for the caller's warning. Throws
// boost::interprocess::interprocess_exception when the file is not a regular file of the
// user's own, or cannot be made private.
int OpenNamedObjectFile(const std::string& path, int access, mode_t* loosenedMode = nullptr);

// Creates the file of a named object at `path` for reading and writing, private to the user
// (mode 0600) and only when no file or link has the name; -1 with errno set otherwise.
int CreateNamedObjectFile(const std::string& path);

// Reserves the blocks of the first `size` bytes of a named object's file before it is mapped:
// a sparse page faults (SIGBUS) at the first store when the file system is full. Throws
// boost::interprocess::interprocess_exception, whose text names ENOSPC when there is no space.
void ReserveNamedObjectFile(int fd, off_t size);

// The base level: the ProgramData folder followed by "/Corvanta".
std::string GetProgramDataDir();

// Makes sure a user-level directory is private to the user. Empty when the directory may be
// used, else the fallback directory to use instead. `sid` is filled on first need and reused
// by later calls of the same resolution. Throws boost::interprocess::interprocess_exception.
std::string EnsureUserDirDacl(std::string& sid, const std::string& directory);

// What to do after setting a DACL gave `error`: empty when it is 0, else the fallback
// directory. Throws boost::interprocess::interprocess_exception carrying `error` when there
// is no fallback either.
std::string ResolveDaclFailure(const DWORD& error);

// <LocalAppData>/Corvanta/Pellix Services/Interprocess/<boot stamp>, created when missing;
// empty on any failure. Never throws.
std::string GetFallbackSharedDir();

// The text form of the current user's SID in *out (released with LocalFree by the caller);
// 0 or the Win32 error.
DWORD GetCurrentUserSid(char** out);

// The shared directory for the server's start-up line; exceptions of the resolution pass.
std::string GetSharedDirText();

// "%4d-%02d-%02dT%02d:%02d:%02dZ" of seconds since 1970, in UTC, the year as wide as it is;
// "out of range" for a time whose year does not fit the calendar's fields.
std::string FormatUtcTime(int64_t secondsSince1970);

// Two upper-case hexadecimal digits per byte, high half first.
std::string ToUpperHex(const std::string& bytes);

// The name of the per-boot directory: the boot id of the kernel, "default" when it cannot be
// read. Read once per process. A process with "default" cleans no other boot's directory: it
// cannot tell which boot is the current one.
const std::string& GetBootStamp();

// The name of the user level: the text after the last "/" or "\" of the profile folder, or the
// whole text when it has no separator, or the last separator is its first or last character.
std::string ProfileFolderName(const std::string& profile);

}  // namespace Corvanta::Ipc
