#include "platform/shlwapi.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/platform_text.h"
#include "platform/win_error.h"

BOOL PathFileExistsW(LPCWSTR pszPath) {
    const std::string path = Corvanta::Platform::ToNativePath(pszPath);
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) {
        SetLastError(path.empty() ? ERROR_FILE_NOT_FOUND : Corvanta::Platform::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
