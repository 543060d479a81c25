#include "foundation/settings.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <json/reader.h>

#ifndef PXIPC_DEFAULT_SETTINGS_FILE
#error "PXIPC_DEFAULT_SETTINGS_FILE must name the shipped settings file"
#endif

namespace Corvanta::StdUtil {

namespace {

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out += "\"";
    return out;
}

}  // namespace

std::string Settings::DefaultFilePath() {
    return PXIPC_DEFAULT_SETTINGS_FILE;
}

std::string Settings::FilePath() {
    const char* path = std::getenv(kPathVariable);
    return (path != nullptr && *path != '\0') ? std::string(path) : DefaultFilePath();
}

std::shared_ptr<const Settings> Settings::Current() {
    static std::mutex mutex;
    static std::shared_ptr<const Settings> current;
    const std::string path = FilePath();
    std::lock_guard<std::mutex> lock(mutex);
    if (!current || current->Origin() != path) {
        current = std::make_shared<const Settings>(Load(path));
    }
    return current;
}

Settings Settings::Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw SettingsError("Cannot open the settings file " + Quoted(path) + " (set " + kPathVariable +
                            " to the settings file's path)");
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw SettingsError("Cannot read the settings file " + Quoted(path));
    return FromText(text.str(), path);
}

Settings Settings::FromText(const std::string& text, const std::string& origin) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
    }
    if (!parsed) {
        throw SettingsError("The settings file " + Quoted(origin) + " is not valid JSON: " + errors);
    }
    if (!root.isObject()) {
        throw SettingsError("The settings file " + Quoted(origin) + " does not hold a JSON object");
    }
    return Settings(std::move(root), origin);
}

Settings::Settings(Json::Value root, std::string origin) : root_(std::move(root)), origin_(std::move(origin)) {}

const Json::Value* Settings::Find(std::string_view key) const {
    const Json::Value* node = &root_;
    while (true) {
        const size_t dot = key.find('.');
        const std::string_view name = key.substr(0, dot);
        if (!node->isObject()) return nullptr;
        node = node->find(name.data(), name.data() + name.size());
        if (node == nullptr || dot == std::string_view::npos) return node;
        key.remove_prefix(dot + 1);
    }
}

bool Settings::Has(std::string_view key) const {
    return Find(key) != nullptr;
}

const Json::Value& Settings::Require(std::string_view key, bool (Json::Value::*isType)() const,
                                     const char* typeName) const {
    const Json::Value* value = Find(key);
    if (value == nullptr) {
        throw SettingsError("The settings file " + Quoted(origin_) + " has no setting " + Quoted(key));
    }
    if (!(value->*isType)()) {
        throw SettingsError("The setting " + Quoted(key) + " in " + Quoted(origin_) + " is not " + typeName);
    }
    return *value;
}

std::string Settings::GetString(std::string_view key) const {
    return Require(key, &Json::Value::isString, "a string").asString();
}

int64_t Settings::GetInteger(std::string_view key) const {
    return Require(key, &Json::Value::isInt64, "an integer").asInt64();
}

bool Settings::GetBool(std::string_view key) const {
    return Require(key, &Json::Value::isBool, "a boolean").asBool();
}

std::vector<std::string> Settings::GetStringList(std::string_view key) const {
    const Json::Value& list = Require(key, &Json::Value::isArray, "a list of strings");
    std::vector<std::string> out;
    for (const Json::Value& element : list) {
        if (!element.isString()) {
            throw SettingsError("The setting " + Quoted(key) + " in " + Quoted(origin_) + " is not a list of strings");
        }
        out.push_back(element.asString());
    }
    return out;
}

std::string Settings::GetHexBytes(std::string_view key) const {
    const std::string text = GetString(key);
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bool valid = text.size() % 2 == 0;
    for (size_t i = 0; valid && i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        valid = high >= 0 && low >= 0;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    if (!valid) {
        throw SettingsError("The setting " + Quoted(key) + " in " + Quoted(origin_) + " is not hexadecimal text");
    }
    return bytes;
}

}  // namespace Corvanta::StdUtil
