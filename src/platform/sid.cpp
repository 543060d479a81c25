#include "platform/sid.h"

#include <charconv>
#include <cstring>

namespace Corvanta::Platform {

namespace {

constexpr std::uint64_t kWorldAuthority = 1;
constexpr std::uint64_t kNtAuthority = 5;
constexpr std::uint64_t kUnixAuthority = 22;
constexpr size_t kSidHeaderBytes = 8;

template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

SidBytes MakeSid(std::uint64_t authority, const std::vector<DWORD>& subAuthorities) {
    SidBytes bytes(kSidHeaderBytes + 4 * subAuthorities.size());
    bytes[0] = SID_REVISION;
    bytes[1] = static_cast<BYTE>(subAuthorities.size());
    for (int i = 0; i < 6; ++i) {
        bytes[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));  // big-endian
    }
    std::memcpy(bytes.data() + kSidHeaderBytes, subAuthorities.data(), 4 * subAuthorities.size());
    return bytes;
}

SidBytes EveryoneSid() {
    return MakeSid(kWorldAuthority, {0});
}

SidBytes LocalSystemSid() {
    return MakeSid(kNtAuthority, {18});
}

SidBytes AdministratorsSid() {
    return MakeSid(kNtAuthority, {32, 544});
}

SidBytes UserSid(uid_t uid) {
    return MakeSid(kUnixAuthority, {1, static_cast<DWORD>(uid)});
}

SidBytes GroupSid(gid_t gid) {
    return MakeSid(kUnixAuthority, {2, static_cast<DWORD>(gid)});
}

std::optional<SidBytes> ParseSidText(std::string_view text) {
    if (text == "WD") {
        return EveryoneSid();
    }
    if (text == "SY") {
        return LocalSystemSid();
    }
    if (text == "BA") {
        return AdministratorsSid();
    }
    if (!text.starts_with("S-")) {
        return std::nullopt;
    }
    std::vector<std::string_view> parts;
    for (size_t start = 2;;) {
        const size_t dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    // Revision, authority and at least one sub-authority.
    if (parts.size() < 3 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES || parts[0] != "1") {
        return std::nullopt;
    }
    const auto authority = ParseDecimal<std::uint64_t>(parts[1]);
    if (!authority || *authority >= (std::uint64_t{1} << 48)) {
        return std::nullopt;
    }
    std::vector<DWORD> subAuthorities;
    for (size_t i = 2; i < parts.size(); ++i) {
        const auto value = ParseDecimal<DWORD>(parts[i]);
        if (!value) {
            return std::nullopt;
        }
        subAuthorities.push_back(*value);
    }
    return MakeSid(*authority, subAuthorities);
}

std::string SidToText(const SID* sid) {
    const auto* bytes = reinterpret_cast<const BYTE*>(sid);
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) {
        authority = (authority << 8) | bytes[2 + i];
    }
    std::string text = "S-" + std::to_string(bytes[0]) + "-" + std::to_string(authority);
    for (BYTE i = 0; i < bytes[1]; ++i) {
        DWORD value = 0;
        std::memcpy(&value, bytes + kSidHeaderBytes + 4 * i, 4);
        text += "-" + std::to_string(value);
    }
    return text;
}

size_t ValidSidLength(const void* sid, size_t available) {
    if (sid == nullptr || available < kSidHeaderBytes) {
        return 0;
    }
    const auto* bytes = static_cast<const BYTE*>(sid);
    const size_t length = kSidHeaderBytes + 4 * size_t{bytes[1]};
    if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES || length > available) {
        return 0;
    }
    return length;
}

bool SidEquals(const void* sid, const SidBytes& other) {
    return ValidSidLength(sid, other.size()) == other.size() && std::memcmp(sid, other.data(), other.size()) == 0;
}

}  // namespace Corvanta::Platform
