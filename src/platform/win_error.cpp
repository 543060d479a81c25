/*
 * Keeps a last-error code per thread and translates POSIX errno values into Win32 codes.
 * Win32ErrorFromErrno only maps; SetLastErrorFromErrno also stores the result, where a later
 * GetLastError on the same thread finds it.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace {

// Thread-local, so a failure on one thread does not overwrite the code another is about to read.
thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

namespace Corvanta::Platform {

// Several errno values share a code, so the mapping cannot be reversed: ESRCH and EINVAL both give
// 87. Unlisted values, such as EIO, give ERROR_GEN_FAILURE (31).
DWORD Win32ErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case EPERM:
        case EACCES:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ESRCH:
            return ERROR_INVALID_PARAMETER;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EBUSY:
            return ERROR_BUSY;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case ERANGE:
            return ERROR_INSUFFICIENT_BUFFER;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// The value comes as an argument, so the caller must read errno before another call changes it; 0
// resets the last error to ERROR_SUCCESS.
DWORD SetLastErrorFromErrno(int error) {
    const DWORD code = Win32ErrorFromErrno(error);
    SetLastError(code);
    return code;
}

}  // namespace Corvanta::Platform
