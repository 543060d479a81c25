#pragma once

// Security identifiers, access-control lists and security descriptors, and their meaning
// for files. The binary forms are Windows' (SID, ACL, ACE, self-relative and absolute
// descriptors, in win_security_types.h) so that code written against them reads as it
// would there.
//
// On files a DACL is POSIX mode bits:
// - setting one: an allow entry for Everyone grants owner, group and other read, write and
//   traverse by its mask; on a directory an Everyone entry that allows writing without
//   DELETE and without FILE_DELETE_CHILD adds the sticky bit; an entry for the file owner's
//   SID grants the owner's bits; SYSTEM, the Administrators and other SIDs need no bits
//   (root bypasses them). A null DACL is 0777 on a directory and 0666 on a file. A DACL set
//   without PROTECTED_DACL_SECURITY_INFORMATION also inherits the parent directory's bits
//   (without execute and sticky for a file). Changing the mode of a path one does not own
//   fails with ERROR_ACCESS_DENIED.
// - reading one: a mode that gives everybody read and write (and traverse, on a directory)
//   without the sticky bit is a null DACL; any other mode is a DACL of allow entries for the
//   owner, the group and Everyone.
// The user SID of uid n is "S-1-22-1-n", of gid n "S-1-22-2-n".

#include "platform/win_security_types.h"
#include "platform/win_types.h"

// Replaces the generic bits of the mask by the rights the mapping gives them.
void MapGenericMask(PDWORD accessMask, const GENERIC_MAPPING* mapping);

// The subset of SDDL that the library writes: "D:" with the flag "P" and allow entries
// "(A;flags;rights;;;sid)", blanks around fields allowed; flags from OI, CI, NP, IO, ID;
// rights "FA" or a hexadecimal mask "0x..."; SIDs "WD", "SY", "BA" or "S-1-...". A text
// outside that form fails with ERROR_INVALID_PARAMETER (no "D:" part, something else than
// a DACL) or ERROR_INVALID_ACL (a malformed DACL). The self-relative descriptor is a
// LocalAlloc block.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG descriptorSize);

// Copies a self-relative descriptor into the caller's absolute parts. When any buffer is
// missing or too small, fills in every size and fails with ERROR_INSUFFICIENT_BUFFER.
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR selfRelative, PSECURITY_DESCRIPTOR absolute, LPDWORD absoluteSize, PACL dacl,
                    LPDWORD daclSize, PACL sacl, LPDWORD saclSize, PSID owner, LPDWORD ownerSize, PSID primaryGroup,
                    LPDWORD primaryGroupSize);

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                  LPDWORD revision);
// Works on self-relative and absolute descriptors alike.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl, LPBOOL daclDefaulted);

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);

// Reads the owner, group and DACL of a file or directory (SACLs are not kept and read as
// absent). The returned pointers point into *descriptor, a LocalAlloc block the caller
// releases. Returns a Win32 error code.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

// Sets the DACL of a file or directory (owner, group and SACL cannot be changed here:
// ERROR_NOT_SUPPORTED). Returns a Win32 error code.
DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo, PSID owner,
                            PSID group, PACL dacl, PACL sacl);

// "S-1-..." text of a SID in a LocalAlloc block.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);

namespace Corvanta::Platform {

// Whether the process's effective identity holds the rights (read, write, execute, by
// their file or generic bits) on a path, as the kernel decides them.
bool CheckPathAccess(LPCWSTR path, ACCESS_MASK desiredAccess);

}  // namespace Corvanta::Platform
