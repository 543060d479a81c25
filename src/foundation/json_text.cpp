#include "foundation/json_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "foundation/text_utils.h"

namespace Corvanta::PellixServices {

namespace {

// Products nest a few levels. The text form indents every element by its depth, so each level
// admitted multiplies what a request can make the server write and log.
constexpr int kNestingLimit = 64;

}  // namespace

bool ParseJson(const std::string& text, Json::Value& root) {
    // Building a reader costs about a third of a small parse; each thread keeps one, since a
    // reader resets itself at every parse but is not safe to share.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = kNestingLimit;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    try {
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        // The reader throws for nesting beyond its limit; that is invalid input here.
        return false;
    }
}

namespace {

void AppendTabs(std::string& out, unsigned depth) {
    out.append(depth, '\t');
}

void AppendQuoted(std::string& out, std::string_view text, bool wellFormed = false) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string replaced;
    if (wellFormed && !StdUtil::IsAscii(text)) {
        replaced = StdUtil::ToWellFormedUtf8(text);
        text = replaced;
    }
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                    out.append(escape, sizeof escape);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string_view StringOf(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end)) return {};
    return {begin, static_cast<size_t>(end - begin)};
}

void AppendDouble(std::string& out, double value) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // A locale with a decimal comma must not change the protocol's text.
    std::replace(buffer, buffer + length, ',', '.');
    out.append(buffer, static_cast<size_t>(length));
}

bool HasContent(const Json::Value& value) {
    return (value.isObject() || value.isArray()) && !value.empty();
}

constexpr std::string_view kMaskedValue = "********";

// Writing stops once out has passed limit: a cut text costs no more than its length.
struct Output {
    std::string text;
    size_t limit;
    SecretMemberTest isSecret;
    bool wellFormed = false;

    bool Full() const { return text.size() > limit; }
    // As much of a string as can still show: every byte writes at least one.
    std::string_view Room(std::string_view string) const {
        if (limit == std::string::npos) return string;
        return string.substr(0, Full() ? 0 : limit + 1 - text.size());
    }
};

void AppendValue(Output& out, const Json::Value& value, unsigned depth);

void AppendObject(Output& output, const Json::Value& value, unsigned depth) {
    std::string& out = output.text;
    // Keys are sorted here rather than trusting the container's order, so that the text does
    // not depend on how a library version compares keys.
    std::vector<std::pair<std::string_view, const Json::Value*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        members.emplace_back(std::string_view(begin, static_cast<size_t>(end - begin)), &*it);
    }
    const auto byKey = [](const auto& a, const auto& b) {
        const size_t common = std::min(a.first.size(), b.first.size());
        const int order = std::memcmp(a.first.data(), b.first.data(), common);
        return order != 0 ? order < 0 : a.first.size() < b.first.size();
    };
    if (!std::is_sorted(members.begin(), members.end(), byKey)) {
        std::sort(members.begin(), members.end(), byKey);
    }

    out.push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
        if (output.Full()) return;
        out.push_back('\n');
        AppendTabs(out, depth + 1);
        AppendQuoted(out, output.Room(members[i].first), output.wellFormed);
        out += " : ";
        const Json::Value& member = *members[i].second;
        if (output.isSecret && !member.isNull() && !member.isObject() && !member.isArray() &&
            output.isSecret(members[i].first)) {
            AppendQuoted(out, output.Room(kMaskedValue));
        } else {
            if (HasContent(member)) {
                out.push_back('\n');
                AppendTabs(out, depth + 1);
            }
            AppendValue(output, member, depth + 1);
        }
        if (i + 1 < members.size()) out.push_back(',');
    }
    out.push_back('\n');
    AppendTabs(out, depth);
    out.push_back('}');
}

void AppendArray(Output& output, const Json::Value& value, unsigned depth) {
    std::string& out = output.text;
    out.push_back('[');
    const Json::ArrayIndex size = value.size();
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (output.Full()) return;
        out.push_back('\n');
        AppendTabs(out, depth + 1);
        AppendValue(output, value[i], depth + 1);
        if (i + 1 < size) out.push_back(',');
    }
    out.push_back('\n');
    AppendTabs(out, depth);
    out.push_back(']');
}

void AppendValue(Output& output, const Json::Value& value, unsigned depth) {
    std::string& out = output.text;
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            break;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            break;
        case Json::intValue:
            out += std::to_string(value.asLargestInt());
            break;
        case Json::uintValue:
            out += std::to_string(value.asLargestUInt());
            break;
        case Json::realValue:
            AppendDouble(out, value.asDouble());
            break;
        case Json::stringValue:
            AppendQuoted(out, output.Room(StringOf(value)), output.wellFormed);
            break;
        case Json::arrayValue:
            if (value.empty())
                out += "[]";
            else
                AppendArray(output, value, depth);
            break;
        case Json::objectValue:
            if (value.empty())
                out += "{}";
            else
                AppendObject(output, value, depth);
            break;
    }
}

}  // namespace

std::string JsonToString(const Json::Value& value) {
    return JsonToString(value, std::string::npos);
}

std::string JsonToWellFormedString(const Json::Value& value) {
    Output output{std::string(), std::string::npos, nullptr, true};
    AppendValue(output, value, 0);
    return std::move(output.text);
}

std::string JsonToString(const Json::Value& value, size_t limit, SecretMemberTest isSecret) {
    Output output{std::string(), limit, isSecret};
    AppendValue(output, value, 0);
    return std::move(output.text);
}

}  // namespace Corvanta::PellixServices
