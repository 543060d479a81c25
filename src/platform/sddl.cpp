#include "platform/sddl.h"

#include <optional>
#include <string>

#include "platform/win_error.h"

namespace Corvanta::Platform {

namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// SDDL is ASCII; anything else makes the field invalid.
std::optional<std::string> Ascii(std::wstring_view text) {
    std::string result;
    for (const wchar_t c : text) {
        if (c <= 0 || c > 0x7F) {
            return std::nullopt;
        }
        result.push_back(static_cast<char>(c));
    }
    return result;
}

std::optional<BYTE> ParseAceFlags(std::string_view text) {
    BYTE flags = 0;
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string_view flag = text.substr(i, 2);
        if (flag == "OI") {
            flags |= OBJECT_INHERIT_ACE;
        } else if (flag == "CI") {
            flags |= CONTAINER_INHERIT_ACE;
        } else if (flag == "NP") {
            flags |= NO_PROPAGATE_INHERIT_ACE;
        } else if (flag == "IO") {
            flags |= INHERIT_ONLY_ACE;
        } else if (flag == "ID") {
            flags |= INHERITED_ACE;
        } else {
            return std::nullopt;
        }
    }
    return flags;
}

std::optional<ACCESS_MASK> ParseRights(std::string_view text) {
    if (text == "FA") {
        return FILE_ALL_ACCESS;
    }
    if (text.size() < 3 || text.size() > 10 || (text.substr(0, 2) != "0x" && text.substr(0, 2) != "0X")) {
        return std::nullopt;
    }
    ACCESS_MASK mask = 0;
    for (const char c : text.substr(2)) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        mask = (mask << 4) | static_cast<ACCESS_MASK>(digit);
    }
    return mask;
}

// One entry between its parentheses: type;flags;rights;object;inherited object;sid.
std::optional<AceRecord> ParseAce(std::wstring_view text) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t semicolon = text.find(L';', start);
        const auto field = Ascii(Trim(
            text.substr(start, semicolon == std::wstring_view::npos ? std::wstring_view::npos : semicolon - start)));
        if (!field) {
            return std::nullopt;
        }
        fields.push_back(*field);
        if (semicolon == std::wstring_view::npos) {
            break;
        }
        start = semicolon + 1;
    }
    if (fields.size() != 6 || fields[0] != "A" || !fields[3].empty() || !fields[4].empty()) {
        return std::nullopt;
    }
    const auto flags = ParseAceFlags(fields[1]);
    const auto mask = ParseRights(fields[2]);
    auto sid = ParseSidText(fields[5]);
    if (!flags || !mask || !sid) {
        return std::nullopt;
    }
    return AceRecord{*flags, *mask, std::move(*sid)};
}

}  // namespace

DWORD ParseSddl(std::wstring_view text, DaclRecord& dacl) {
    dacl = DaclRecord{};
    text = Trim(text);
    if (!text.starts_with(L"D:")) {
        return ERROR_INVALID_PARAMETER;
    }
    text = Trim(text.substr(2));
    // DACL flags come before the first entry; "AI" and "AR" carry nothing for files here.
    while (!text.empty() && text.front() != L'(') {
        if (text.starts_with(L"P")) {
            dacl.isProtected = true;
            text.remove_prefix(1);
        } else if (text.starts_with(L"AI") || text.starts_with(L"AR")) {
            text.remove_prefix(2);
        } else {
            return ERROR_INVALID_ACL;
        }
        text = Trim(text);
    }
    while (!text.empty()) {
        if (text.front() != L'(') {
            return ERROR_INVALID_ACL;
        }
        const size_t close = text.find(L')');
        if (close == std::wstring_view::npos) {
            return ERROR_INVALID_ACL;
        }
        auto ace = ParseAce(text.substr(1, close - 1));
        if (!ace) {
            return ERROR_INVALID_ACL;
        }
        dacl.aces.push_back(std::move(*ace));
        text = Trim(text.substr(close + 1));
    }
    return ERROR_SUCCESS;
}

}  // namespace Corvanta::Platform
