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

namespace Corvanta::PellixServices {

bool ParseJson(const std::string& text, Json::Value& root) {
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        // The reader throws for nesting beyond its stack limit; that is invalid input here.
        return false;
    }
}

namespace {

void AppendTabs(std::string& out, unsigned depth) { out.append(depth, '\t'); }

void AppendQuoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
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

void AppendValue(std::string& out, const Json::Value& value, unsigned depth);

void AppendObject(std::string& out, const Json::Value& value, unsigned depth) {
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
        out.push_back('\n');
        AppendTabs(out, depth + 1);
        AppendQuoted(out, members[i].first);
        out += " : ";
        const Json::Value& member = *members[i].second;
        if (HasContent(member)) {
            out.push_back('\n');
            AppendTabs(out, depth + 1);
        }
        AppendValue(out, member, depth + 1);
        if (i + 1 < members.size()) out.push_back(',');
    }
    out.push_back('\n');
    AppendTabs(out, depth);
    out.push_back('}');
}

void AppendArray(std::string& out, const Json::Value& value, unsigned depth) {
    out.push_back('[');
    const Json::ArrayIndex size = value.size();
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        out.push_back('\n');
        AppendTabs(out, depth + 1);
        AppendValue(out, value[i], depth + 1);
        if (i + 1 < size) out.push_back(',');
    }
    out.push_back('\n');
    AppendTabs(out, depth);
    out.push_back(']');
}

void AppendValue(std::string& out, const Json::Value& value, unsigned depth) {
    switch (value.type()) {
        case Json::nullValue: out += "null"; break;
        case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
        case Json::intValue: out += std::to_string(value.asLargestInt()); break;
        case Json::uintValue: out += std::to_string(value.asLargestUInt()); break;
        case Json::realValue: AppendDouble(out, value.asDouble()); break;
        case Json::stringValue: AppendQuoted(out, StringOf(value)); break;
        case Json::arrayValue:
            if (value.empty()) out += "[]"; else AppendArray(out, value, depth);
            break;
        case Json::objectValue:
            if (value.empty()) out += "{}"; else AppendObject(out, value, depth);
            break;
    }
}

}  // namespace

std::string JsonToString(const Json::Value& value) {
    std::string out;
    AppendValue(out, value, 0);
    return out;
}

}  // namespace Corvanta::PellixServices
