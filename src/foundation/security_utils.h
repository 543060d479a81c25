#pragma once

#include <string>

#include "platform/win_types.h"

// File security: security descriptors from SDDL, whether a path has a DACL, whether the
// process may read and write a path, and replacing a path's DACL by a protected one.
namespace Corvanta::StdUtil {

// Converts SDDL into an absolute security descriptor held in one LocalAlloc block, which the
// caller releases with a single LocalFree. Returns 0, or a Win32 error with *descriptor null:
// 160 for an empty text, the conversion's error for text that is not valid SDDL.
DWORD SddlToAbsoluteSecurityDescriptor(const std::wstring& sddl, void** descriptor);

// True when the file or directory has a DACL; a null DACL (everyone full access) counts as none.
bool HasDacl(const std::wstring& path);

// Whether the process's own identity may both read and write the file or directory.
bool HasReadWriteAccess(const std::wstring& path);

// Replaces the path's DACL by the SDDL's, protected so that nothing is inherited from the
// parent. Returns 0 or a Win32 error.
DWORD SetDaclFromSddl(std::wstring path, const std::wstring& sddl);

}  // namespace Corvanta::StdUtil
