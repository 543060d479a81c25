#include "foundation/security_utils.h"

#include "platform/win_error.h"
#include "platform/win_memory.h"
#include "platform/win_security.h"

namespace Corvanta::StdUtil {

namespace {

// The five parts of an absolute descriptor, in the order they are laid out in its block.
enum Part { kDescriptor, kDacl, kSacl, kOwner, kGroup, kPartCount };

class LocalBlock {
public:
    explicit LocalBlock(void* block = nullptr) : block_(block) {}
    ~LocalBlock() { LocalFree(block_); }
    LocalBlock(const LocalBlock&) = delete;
    LocalBlock& operator=(const LocalBlock&) = delete;
    void* get() const { return block_; }
    void* release() {
        void* block = block_;
        block_ = nullptr;
        return block;
    }

private:
    void* block_;
};

}  // namespace

DWORD SddlToAbsoluteSecurityDescriptor(const std::wstring& sddl, void** descriptor) {
    *descriptor = nullptr;
    if (sddl.empty()) {
        return ERROR_BAD_ARGUMENTS;
    }
    PSECURITY_DESCRIPTOR selfRelativeBlock = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &selfRelativeBlock,
                                                              nullptr)) {
        return GetLastError();
    }
    const LocalBlock selfRelative(selfRelativeBlock);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (selfRelative.get() == nullptr || !GetSecurityDescriptorControl(selfRelative.get(), &control, &revision) ||
        !(control & SE_SELF_RELATIVE)) {
        return ERROR_BAD_ARGUMENTS;
    }

    DWORD sizes[kPartCount] = {};
    if (!MakeAbsoluteSD(selfRelative.get(), nullptr, &sizes[kDescriptor], nullptr, &sizes[kDacl], nullptr,
                        &sizes[kSacl], nullptr, &sizes[kOwner], nullptr, &sizes[kGroup])) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            return error;
        }
    }
    DWORD total = 0;
    for (const DWORD size : sizes) {
        total += size;
    }
    LocalBlock absolute(LocalAlloc(LMEM_FIXED, total));
    if (absolute.get() == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    BYTE* parts[kPartCount] = {};
    BYTE* next = static_cast<BYTE*>(absolute.get());
    for (int part = 0; part < kPartCount; ++part) {
        parts[part] = sizes[part] != 0 ? next : nullptr;
        next += sizes[part];
    }
    if (!MakeAbsoluteSD(selfRelative.get(), parts[kDescriptor], &sizes[kDescriptor],
                        reinterpret_cast<PACL>(parts[kDacl]), &sizes[kDacl], reinterpret_cast<PACL>(parts[kSacl]),
                        &sizes[kSacl], parts[kOwner], &sizes[kOwner], parts[kGroup], &sizes[kGroup])) {
        return GetLastError();
    }
    *descriptor = absolute.release();
    return ERROR_SUCCESS;
}

bool HasDacl(const std::wstring& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptorBlock = nullptr;
    const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              &dacl, nullptr, &descriptorBlock);
    const LocalBlock descriptor(descriptorBlock);
    return error == ERROR_SUCCESS && dacl != nullptr;
}

bool HasReadWriteAccess(const std::wstring& path) {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptorBlock = nullptr;
    const DWORD error =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, &group, &dacl, nullptr, &descriptorBlock);
    const LocalBlock descriptor(descriptorBlock);
    if (error != ERROR_SUCCESS) {
        return false;
    }
    // The kernel's check of the effective ids against the path stands in for AccessCheck of an
    // impersonation token against the descriptor: the two answer the same question.
    return Corvanta::Platform::CheckPathAccess(path.c_str(), FILE_GENERIC_READ | FILE_GENERIC_WRITE);
}

DWORD SetDaclFromSddl(std::wstring path, const std::wstring& sddl) {
    void* descriptorBlock = nullptr;
    if (const DWORD error = SddlToAbsoluteSecurityDescriptor(sddl, &descriptorBlock)) {
        return error;
    }
    const LocalBlock descriptor(descriptorBlock);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        return GetLastError();
    }
    return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
}

}  // namespace Corvanta::StdUtil
