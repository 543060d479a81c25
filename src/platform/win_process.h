#pragma once

// Processes over /proc. A process exists while /proc/<pid> exists for the leader of a thread
// group (every thread has a /proc/<tid>) and is not a zombie; when /proc cannot tell,
// kill(pid, 0) settles it (EPERM: it exists, as with a /proc mounted with hidepid). Opening it
// with query and read rights needs its executable link to be readable (a readlink that fails
// with EACCES is "access denied"), while limited rights read only /proc/<pid>/stat. An ended
// process keeps its exit code while it is a zombie, and a handle keeps the code it has seen.

#include "platform/win_types.h"

inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();

// No process here runs under a 32-bit emulation layer: always FALSE in `wow64`.
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

// Null with the last error set: ERROR_INVALID_PARAMETER when no such process exists,
// ERROR_ACCESS_DENIED when the rights asked for cannot be had (or /proc hides the process), the
// code of the failure (ERROR_TOO_MANY_OPEN_FILES, ...) when /proc could not be read, which
// says nothing of the process.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// WAIT_OBJECT_0 once the process has ended (a zombie, gone, or its id now names a newer
// process), WAIT_TIMEOUT while it runs, WAIT_FAILED for a handle that is not a process or
// when /proc could not be read (the last error says why).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// STILL_ACTIVE while the process runs; once it has ended, the code it exited with (a
// process ended by a signal reports 128 + the signal number, as shells do). Fails with
// ERROR_NOT_FOUND when the process was reaped before the handle saw its code, which is gone
// with it.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// The process's executable path (the main module; other modules are not tracked). Copies
// like GetModuleFileNameW: a path that does not fit gives `size` and ERROR_INSUFFICIENT_BUFFER.
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    // The executable's file name; empty when its link cannot be read.
    WCHAR szExeFile[MAX_PATH];
};

// A snapshot of the processes in ascending id order. Only TH32CS_SNAPPROCESS is supported.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// Both need entry->dwSize set to sizeof(PROCESSENTRY32W); ERROR_NO_MORE_FILES at the end.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
