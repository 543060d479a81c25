#include "platform/win_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_text.h"
#include "platform/sddl.h"
#include "platform/sid.h"
#include "platform/win_error.h"
#include "platform/win_memory.h"

namespace {

using Corvanta::Platform::AceRecord;
using Corvanta::Platform::SidBytes;

constexpr size_t kAclHeaderBytes = sizeof(ACL);
constexpr size_t kAceFixedBytes = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
constexpr size_t kMaxAclBytes = 0xFFFF;
constexpr size_t kMaxSidBytes = 8 + 4 * SID_MAX_SUB_AUTHORITIES;
constexpr ACCESS_MASK kDeleteRights = DELETE | FILE_DELETE_CHILD | GENERIC_ALL;

std::vector<BYTE> BuildAcl(const std::vector<AceRecord>& aces) {
    size_t size = kAclHeaderBytes;
    for (const auto& ace : aces) {
        size += kAceFixedBytes + ace.sid.size();
    }
    if (size > kMaxAclBytes) {
        return {};
    }
    std::vector<BYTE> bytes(size);
    const ACL header{static_cast<BYTE>(ACL_REVISION), 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
    std::memcpy(bytes.data(), &header, sizeof(header));
    size_t offset = kAclHeaderBytes;
    for (const auto& ace : aces) {
        const ACE_HEADER aceHeader{ACCESS_ALLOWED_ACE_TYPE, ace.flags,
                                   static_cast<WORD>(kAceFixedBytes + ace.sid.size())};
        std::memcpy(bytes.data() + offset, &aceHeader, sizeof(aceHeader));
        std::memcpy(bytes.data() + offset + sizeof(aceHeader), &ace.mask, sizeof(ace.mask));
        std::memcpy(bytes.data() + offset + kAceFixedBytes, ace.sid.data(), ace.sid.size());
        offset += aceHeader.AceSize;
    }
    return bytes;
}

// A self-relative descriptor in one LocalAlloc block; a null `dacl` with SE_DACL_PRESENT
// in the control is a null DACL.
PSECURITY_DESCRIPTOR BuildSelfRelative(SECURITY_DESCRIPTOR_CONTROL control, const SidBytes* owner,
                                       const SidBytes* group, const std::vector<BYTE>* dacl, ULONG* size) {
    size_t total = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    SECURITY_DESCRIPTOR_RELATIVE header{SECURITY_DESCRIPTOR_REVISION,
                                        0,
                                        static_cast<SECURITY_DESCRIPTOR_CONTROL>(control | SE_SELF_RELATIVE),
                                        0,
                                        0,
                                        0,
                                        0};
    auto place = [&total](const std::vector<BYTE>* part, DWORD& offset) {
        if (part != nullptr) {
            offset = static_cast<DWORD>(total);
            total += part->size();
        }
    };
    place(owner, header.Owner);
    place(group, header.Group);
    place(dacl, header.Dacl);
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, total));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &header, sizeof(header));
    if (owner) std::memcpy(block + header.Owner, owner->data(), owner->size());
    if (group) std::memcpy(block + header.Group, group->data(), group->size());
    if (dacl) std::memcpy(block + header.Dacl, dacl->data(), dacl->size());
    if (size != nullptr) {
        *size = static_cast<ULONG>(total);
    }
    return block;
}

// The parts of a descriptor in either form.
struct DescriptorParts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    BYTE revision = 0;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL sacl = nullptr;
    PACL dacl = nullptr;
};

std::optional<DescriptorParts> PartsOf(PSECURITY_DESCRIPTOR descriptor) {
    if (descriptor == nullptr) {
        return std::nullopt;
    }
    DescriptorParts parts;
    auto* bytes = static_cast<BYTE*>(descriptor);
    parts.revision = bytes[0];
    std::memcpy(&parts.control, bytes + 2, sizeof(parts.control));
    if (parts.revision != SECURITY_DESCRIPTOR_REVISION) {
        return std::nullopt;
    }
    if (parts.control & SE_SELF_RELATIVE) {
        SECURITY_DESCRIPTOR_RELATIVE header;
        std::memcpy(&header, bytes, sizeof(header));
        parts.owner = header.Owner ? bytes + header.Owner : nullptr;
        parts.group = header.Group ? bytes + header.Group : nullptr;
        parts.sacl = header.Sacl ? reinterpret_cast<PACL>(bytes + header.Sacl) : nullptr;
        parts.dacl = header.Dacl ? reinterpret_cast<PACL>(bytes + header.Dacl) : nullptr;
    } else {
        const auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
        parts.owner = absolute->Owner;
        parts.group = absolute->Group;
        parts.sacl = absolute->Sacl;
        parts.dacl = absolute->Dacl;
    }
    if (!(parts.control & SE_DACL_PRESENT)) {
        parts.dacl = nullptr;
    }
    if (!(parts.control & SE_SACL_PRESENT)) {
        parts.sacl = nullptr;
    }
    return parts;
}

bool IsValidAcl(const ACL* acl) {
    if (acl == nullptr || (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) ||
        acl->AclSize < kAclHeaderBytes) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(acl);
    size_t offset = kAclHeaderBytes;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        if (offset + sizeof(header) > acl->AclSize) {
            return false;
        }
        std::memcpy(&header, bytes + offset, sizeof(header));
        if (header.AceSize < sizeof(header) || offset + header.AceSize > acl->AclSize) {
            return false;
        }
        offset += header.AceSize;
    }
    return true;
}

// Calls `visit(header, mask, sid, sidSpace)` for each allow entry of a valid ACL.
template <typename Visit>
void ForEachAllowAce(const ACL* acl, Visit visit) {
    const auto* bytes = reinterpret_cast<const BYTE*>(acl);
    size_t offset = kAclHeaderBytes;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + offset, sizeof(header));
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE && header.AceSize >= kAceFixedBytes) {
            ACCESS_MASK mask;
            std::memcpy(&mask, bytes + offset + sizeof(header), sizeof(mask));
            visit(header, mask, bytes + offset + kAceFixedBytes, header.AceSize - kAceFixedBytes);
        }
        offset += header.AceSize;
    }
}

// Read, write and execute as the three low bits of a mode triple.
mode_t RightsToBits(ACCESS_MASK mask) {
    mode_t bits = 0;
    if (mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) bits |= 4;
    if (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) bits |= 2;
    if (mask & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) bits |= 1;
    return bits;
}

ACCESS_MASK BitsToRights(mode_t bits) {
    ACCESS_MASK mask = 0;
    if (bits & 4) mask |= FILE_GENERIC_READ;
    if (bits & 2) mask |= FILE_GENERIC_WRITE;
    if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
    return mask;
}

mode_t ModeFromDacl(const ACL* acl, uid_t owner, bool isDirectory) {
    const SidBytes everyone = Corvanta::Platform::EveryoneSid();
    const SidBytes ownerSid = Corvanta::Platform::UserSid(owner);
    mode_t mode = 0;
    ForEachAllowAce(acl, [&](const ACE_HEADER& header, ACCESS_MASK mask, const BYTE* sid, size_t) {
        if (header.AceFlags & INHERIT_ONLY_ACE) {
            return;  // applies to the children only
        }
        const mode_t bits = RightsToBits(mask);
        if (Corvanta::Platform::SidEquals(sid, everyone)) {
            mode |= bits * 0111;
            if (isDirectory && (bits & 2) && !(mask & kDeleteRights)) {
                mode |= S_ISVTX;
            }
        } else if (Corvanta::Platform::SidEquals(sid, ownerSid)) {
            mode |= bits << 6;
        }
    });
    return mode;
}

// Everybody may read and write (and traverse a directory), and nobody is kept from
// deleting others' entries: that is what a null DACL grants.
bool IsNullDaclMode(mode_t mode, bool isDirectory) {
    const mode_t everything = isDirectory ? 0777 : 0666;
    return (mode & everything) == everything && !(mode & S_ISVTX);
}

std::vector<BYTE> DaclFromMode(const struct stat& info) {
    const bool isDirectory = S_ISDIR(info.st_mode);
    std::vector<AceRecord> aces;
    auto add = [&aces](mode_t bits, ACCESS_MASK extra, SidBytes sid) {
        if (bits != 0) {
            aces.push_back(AceRecord{0, BitsToRights(bits) | extra, std::move(sid)});
        }
    };
    add((info.st_mode >> 6) & 7, 0, Corvanta::Platform::UserSid(info.st_uid));
    add((info.st_mode >> 3) & 7, 0, Corvanta::Platform::GroupSid(info.st_gid));
    const mode_t other = info.st_mode & 7;
    const bool mayDeleteOthers = isDirectory && (other & 2) && !(info.st_mode & S_ISVTX);
    add(other, mayDeleteOthers ? (DELETE | FILE_DELETE_CHILD) : 0, Corvanta::Platform::EveryoneSid());
    return BuildAcl(aces);
}

}  // namespace

void MapGenericMask(PDWORD accessMask, const GENERIC_MAPPING* mapping) {
    if (accessMask == nullptr || mapping == nullptr) {
        return;
    }
    DWORD mask = *accessMask;
    if (mask & GENERIC_READ) mask |= mapping->GenericRead;
    if (mask & GENERIC_WRITE) mask |= mapping->GenericWrite;
    if (mask & GENERIC_EXECUTE) mask |= mapping->GenericExecute;
    if (mask & GENERIC_ALL) mask |= mapping->GenericAll;
    *accessMask = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG descriptorSize) {
    if (sddl == nullptr || descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *descriptor = nullptr;
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    Corvanta::Platform::DaclRecord parsed;
    if (const DWORD error = Corvanta::Platform::ParseSddl(sddl, parsed)) {
        SetLastError(error);
        return FALSE;
    }
    const std::vector<BYTE> acl = BuildAcl(parsed.aces);
    if (acl.empty()) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    const auto control =
        static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_DACL_PRESENT | (parsed.isProtected ? SE_DACL_PROTECTED : 0));
    *descriptor = BuildSelfRelative(control, nullptr, nullptr, &acl, descriptorSize);
    return *descriptor != nullptr;
}

BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR selfRelative, PSECURITY_DESCRIPTOR absolute, LPDWORD absoluteSize, PACL dacl,
                    LPDWORD daclSize, PACL sacl, LPDWORD saclSize, PSID owner, LPDWORD ownerSize, PSID primaryGroup,
                    LPDWORD primaryGroupSize) {
    const auto parts = PartsOf(selfRelative);
    if (!parts || !(parts->control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    if (!absoluteSize || !daclSize || !saclSize || !ownerSize || !primaryGroupSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD needed[5] = {
        static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR)),
        parts->dacl ? parts->dacl->AclSize : 0u,
        parts->sacl ? parts->sacl->AclSize : 0u,
        static_cast<DWORD>(Corvanta::Platform::ValidSidLength(parts->owner, kMaxSidBytes)),
        static_cast<DWORD>(Corvanta::Platform::ValidSidLength(parts->group, kMaxSidBytes)),
    };
    DWORD* sizes[5] = {absoluteSize, daclSize, saclSize, ownerSize, primaryGroupSize};
    const void* buffers[5] = {absolute, dacl, sacl, owner, primaryGroup};
    bool fits = true;
    for (int i = 0; i < 5; ++i) {
        if (needed[i] > 0 && (buffers[i] == nullptr || *sizes[i] < needed[i])) {
            fits = false;
        }
    }
    if (!fits) {
        for (int i = 0; i < 5; ++i) {
            *sizes[i] = needed[i];
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* result = static_cast<SECURITY_DESCRIPTOR*>(absolute);
    result->Revision = SECURITY_DESCRIPTOR_REVISION;
    result->Sbz1 = 0;
    result->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(parts->control & ~SE_SELF_RELATIVE);
    auto copy = [](const void* from, void* to, DWORD size) -> void* {
        if (size == 0) {
            return nullptr;
        }
        std::memcpy(to, from, size);
        return to;
    };
    result->Dacl = static_cast<PACL>(copy(parts->dacl, dacl, needed[1]));
    result->Sacl = static_cast<PACL>(copy(parts->sacl, sacl, needed[2]));
    result->Owner = copy(parts->owner, owner, needed[3]);
    result->Group = copy(parts->group, primaryGroup, needed[4]);
    for (int i = 0; i < 5; ++i) {
        *sizes[i] = needed[i];
    }
    return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                  LPDWORD revision) {
    const auto parts = PartsOf(descriptor);
    if (!parts || control == nullptr || revision == nullptr) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *control = parts->control;
    *revision = parts->revision;
    return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL daclPresent, PACL* dacl, LPBOOL daclDefaulted) {
    const auto parts = PartsOf(descriptor);
    if (!parts || daclPresent == nullptr || dacl == nullptr || daclDefaulted == nullptr) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *daclPresent = (parts->control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = parts->dacl;
    *daclDefaulted = (parts->control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (acl == nullptr || length > kMaxAclBytes || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (length < kAclHeaderBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->Sbz1 = 0;
    acl->AclSize = static_cast<WORD>(length & ~DWORD{3});
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (objectName == nullptr || objectType != SE_FILE_OBJECT || descriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *descriptor = nullptr;
    for (auto* out : {owner, group}) {
        if (out) *out = nullptr;
    }
    for (auto* out : {dacl, sacl}) {
        if (out) *out = nullptr;
    }
    struct stat info {};
    if (::stat(Corvanta::Platform::ToNative(objectName).c_str(), &info) != 0) {
        return Corvanta::Platform::Win32ErrorFromErrno(errno);
    }
    const bool isDirectory = S_ISDIR(info.st_mode);
    const SidBytes ownerSid = Corvanta::Platform::UserSid(info.st_uid);
    const SidBytes groupSid = Corvanta::Platform::GroupSid(info.st_gid);
    const bool wantsDacl = securityInfo & DACL_SECURITY_INFORMATION;
    const bool nullDacl = IsNullDaclMode(info.st_mode, isDirectory);
    const std::vector<BYTE> acl = (wantsDacl && !nullDacl) ? DaclFromMode(info) : std::vector<BYTE>();
    const auto control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(wantsDacl ? SE_DACL_PRESENT : 0);
    *descriptor = BuildSelfRelative(control, (securityInfo & OWNER_SECURITY_INFORMATION) ? &ownerSid : nullptr,
                                    (securityInfo & GROUP_SECURITY_INFORMATION) ? &groupSid : nullptr,
                                    (wantsDacl && !nullDacl) ? &acl : nullptr, nullptr);
    if (*descriptor == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const auto parts = PartsOf(*descriptor);
    if (owner) *owner = parts->owner;
    if (group) *group = parts->group;
    if (dacl) *dacl = parts->dacl;
    return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID /*owner*/, PSID /*group*/, PACL dacl, PACL /*sacl*/) {
    if (objectName == nullptr || objectType != SE_FILE_OBJECT) {
        return ERROR_INVALID_PARAMETER;
    }
    if (securityInfo & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) {
        return ERROR_NOT_SUPPORTED;
    }
    if (!(securityInfo & DACL_SECURITY_INFORMATION)) {
        return ERROR_SUCCESS;
    }
    if (dacl != nullptr && !IsValidAcl(dacl)) {
        return ERROR_INVALID_ACL;
    }
    const std::string path = Corvanta::Platform::ToNative(objectName);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Corvanta::Platform::Win32ErrorFromErrno(errno);
    }
    const bool isDirectory = S_ISDIR(info.st_mode);
    mode_t mode = 0;
    if (dacl == nullptr) {
        mode = isDirectory ? 0777 : 0666;
    } else {
        mode = ModeFromDacl(dacl, info.st_uid, isDirectory);
        if (!(securityInfo & PROTECTED_DACL_SECURITY_INFORMATION)) {
            std::filesystem::path parent = std::filesystem::path(path).parent_path();
            struct stat parentInfo {};
            if (::stat(parent.empty() ? "." : parent.c_str(), &parentInfo) == 0) {
                mode |= parentInfo.st_mode & (isDirectory ? 0777 : 0666);
            }
        }
    }
    if (::chmod(path.c_str(), mode) != 0) {
        return Corvanta::Platform::Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
    if (text == nullptr || Corvanta::Platform::ValidSidLength(sid, kMaxSidBytes) == 0) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const std::string value = Corvanta::Platform::SidToText(static_cast<const SID*>(sid));
    auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, value.size() + 1));
    if (block == nullptr) {
        return FALSE;
    }
    std::memcpy(block, value.c_str(), value.size() + 1);
    *text = block;
    return TRUE;
}

namespace Corvanta::Platform {

bool CheckPathAccess(LPCWSTR path, ACCESS_MASK desiredAccess) {
    if (path == nullptr) {
        return false;
    }
    int mode = 0;
    if (desiredAccess & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) mode |= R_OK;
    if (desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) mode |= W_OK;
    if (desiredAccess & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) mode |= X_OK;
    return ::faccessat(AT_FDCWD, ToNative(path).c_str(), mode == 0 ? F_OK : mode, AT_EACCESS) == 0;
}

}  // namespace Corvanta::Platform
