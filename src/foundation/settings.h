#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace Corvanta::StdUtil {

// A settings file that cannot be read, is not JSON, or lacks a key of the expected type.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The library's run-time settings (key material, ids, tables, publisher names, digests),
// read from one JSON file. Keys are paths of object members joined by dots, such as
// "cryptor.publicKey".
class Settings {
public:
    // The environment variable that names the settings file.
    static constexpr const char* kPathVariable = "PXIPC_SETTINGS";

    // The file in force: $PXIPC_SETTINGS when set and not empty, else the shipped file.
    static std::string FilePath();
    // The shipped file, fixed when the library is built.
    static std::string DefaultFilePath();

    // The settings of FilePath(), read on first use and read again when the variable names
    // another file. Throws SettingsError when the file is missing or malformed.
    static std::shared_ptr<const Settings> Current();

    // Throws SettingsError when the file is missing or malformed.
    static Settings Load(const std::string& path);
    // Throws SettingsError when the text is not a JSON object; origin names it in errors.
    static Settings FromText(const std::string& text, const std::string& origin);

    const std::string& Origin() const { return origin_; }

    bool Has(std::string_view key) const;

    // Each accessor throws SettingsError naming the key and the file when the key is missing
    // or holds another type.
    std::string GetString(std::string_view key) const;
    int64_t GetInteger(std::string_view key) const;
    bool GetBool(std::string_view key) const;
    std::vector<std::string> GetStringList(std::string_view key) const;
    // A text of hexadecimal digit pairs (either case) as the bytes it spells.
    std::string GetHexBytes(std::string_view key) const;

private:
    Settings(Json::Value root, std::string origin);
    const Json::Value* Find(std::string_view key) const;
    const Json::Value& Require(std::string_view key, bool (Json::Value::*isType)() const, const char* typeName) const;

    Json::Value root_;
    std::string origin_;
};

}  // namespace Corvanta::StdUtil
