#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "PxServicesCore/base_config.h"

namespace Corvanta::PellixServices {

// Overriding configurations that a product hands to the identity core with
// "SetOverridingConfig". Each field is named like its JSON member; FromJson sets every field
// from its member (a missing one gives 0, "" or false) and throws Json::Exception for a member
// it cannot convert; ToJson writes every field but not the type tag.

// Timing of the identity core's calls.
struct CallConfig : public BaseConfig {
    static constexpr int kConfigType = 1;

    int32_t interval = 0;
    int32_t failInterval = 0;
    int32_t minJitter = 0;
    int32_t maxJitter = 0;
    std::string url;

    void FromJson(const Json::Value& object) override;
    Json::Value ToJson() const override;
    int GetConfigType() const override;
};

// Back-off of the identity core after failed calls.
struct BackoffConfig : public BaseConfig {
    static constexpr int kConfigType = 2;

    int32_t failThreshold = 0;
    int32_t minBackoffSecs = 30;
    int32_t maxBackoffSecs = 960;
    int32_t minJitter = -10;
    int32_t maxJitter = 10;

    void FromJson(const Json::Value& object) override;
    Json::Value ToJson() const override;
    int GetConfigType() const override;
};

// The proxy the identity core uses.
struct ProxyConfig : public BaseConfig {
    static constexpr int kConfigType = 3;

    int32_t proxyConfigType = 0;
    std::string server;
    std::string userName;
    std::string password;
    uint32_t port = 0;
    bool storeInDB = false;

    void FromJson(const Json::Value& object) override;
    Json::Value ToJson() const override;
    int GetConfigType() const override;
};

// Builds the record that the object's "configType" names (1 CallConfig, 2 BackoffConfig,
// 3 ProxyConfig) and fills it from the same object. Empty, without throwing, for any other
// tag (a missing one included), for an object that is neither an object nor null, and when a
// member cannot be converted.
std::unique_ptr<BaseConfig> CreateOverridingConfig(const Json::Value& object);

}  // namespace Corvanta::PellixServices
