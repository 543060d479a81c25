#pragma once

// Security identifiers as byte strings, their "S-1-..." text, and the identifiers that
// stand for Linux users and groups ("S-1-22-1-<uid>", "S-1-22-2-<gid>").

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_security_types.h"

namespace Corvanta::Platform {

using SidBytes = std::vector<BYTE>;

SidBytes MakeSid(std::uint64_t authority, const std::vector<DWORD>& subAuthorities);

SidBytes EveryoneSid();        // "WD", S-1-1-0
SidBytes LocalSystemSid();     // "SY", S-1-5-18
SidBytes AdministratorsSid();  // "BA", S-1-5-32-544
SidBytes UserSid(uid_t uid);
SidBytes GroupSid(gid_t gid);

// "S-1-..." with decimal numbers, or one of the aliases "WD", "SY", "BA".
std::optional<SidBytes> ParseSidText(std::string_view text);
std::string SidToText(const SID* sid);

// The SID's size when `available` bytes hold a well-formed one, else 0.
size_t ValidSidLength(const void* sid, size_t available);
bool SidEquals(const void* sid, const SidBytes& other);

}  // namespace Corvanta::Platform
