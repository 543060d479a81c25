#pragma once

// Parser of the SDDL subset that ConvertStringSecurityDescriptorToSecurityDescriptorW
// accepts (see win_security.h).

#include <string_view>
#include <vector>

#include "platform/sid.h"

namespace Corvanta::Platform {

struct AceRecord {
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    SidBytes sid;
};

struct DaclRecord {
    bool isProtected = false;
    std::vector<AceRecord> aces;
};

// 0, ERROR_INVALID_PARAMETER or ERROR_INVALID_ACL.
DWORD ParseSddl(std::wstring_view text, DaclRecord& dacl);

}  // namespace Corvanta::Platform
