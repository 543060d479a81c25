#include "sso/overriding_config.h"

namespace Corvanta::PellixServices {

namespace {

constexpr const char* kConfigTypeKey = "configType";

constexpr const char* kIntervalKey = "interval";
constexpr const char* kFailIntervalKey = "failInterval";
constexpr const char* kMinJitterKey = "minJitter";
constexpr const char* kMaxJitterKey = "maxJitter";
constexpr const char* kUrlKey = "url";

constexpr const char* kFailThresholdKey = "failThreshold";
constexpr const char* kMinBackoffSecsKey = "minBackoffSecs";
constexpr const char* kMaxBackoffSecsKey = "maxBackoffSecs";

constexpr const char* kProxyConfigTypeKey = "proxyConfigType";
constexpr const char* kServerKey = "server";
constexpr const char* kUserNameKey = "userName";
constexpr const char* kPasswordKey = "password";
constexpr const char* kPortKey = "port";
constexpr const char* kStoreInDBKey = "storeInDB";

}  // namespace

void CallConfig::FromJson(const Json::Value& object) {
    interval = object[kIntervalKey].asInt();
    failInterval = object[kFailIntervalKey].asInt();
    minJitter = object[kMinJitterKey].asInt();
    maxJitter = object[kMaxJitterKey].asInt();
    url = object[kUrlKey].asString();
}

Json::Value CallConfig::ToJson() const {
    Json::Value out(Json::objectValue);
    out[kIntervalKey] = interval;
    out[kFailIntervalKey] = failInterval;
    out[kMinJitterKey] = minJitter;
    out[kMaxJitterKey] = maxJitter;
    out[kUrlKey] = url;
    return out;
}

int CallConfig::GetConfigType() const {
    return kConfigType;
}

void BackoffConfig::FromJson(const Json::Value& object) {
    failThreshold = object[kFailThresholdKey].asInt();
    minBackoffSecs = object[kMinBackoffSecsKey].asInt();
    maxBackoffSecs = object[kMaxBackoffSecsKey].asInt();
    minJitter = object[kMinJitterKey].asInt();
    maxJitter = object[kMaxJitterKey].asInt();
}

Json::Value BackoffConfig::ToJson() const {
    Json::Value out(Json::objectValue);
    out[kFailThresholdKey] = failThreshold;
    out[kMinBackoffSecsKey] = minBackoffSecs;
    out[kMaxBackoffSecsKey] = maxBackoffSecs;
    out[kMinJitterKey] = minJitter;
    out[kMaxJitterKey] = maxJitter;
    return out;
}

int BackoffConfig::GetConfigType() const {
    return kConfigType;
}

void ProxyConfig::FromJson(const Json::Value& object) {
    proxyConfigType = object[kProxyConfigTypeKey].asInt();
    server = object[kServerKey].asString();
    userName = object[kUserNameKey].asString();
    password = object[kPasswordKey].asString();
    port = object[kPortKey].asUInt();
    storeInDB = object[kStoreInDBKey].asBool();
}

Json::Value ProxyConfig::ToJson() const {
    Json::Value out(Json::objectValue);
    out[kProxyConfigTypeKey] = proxyConfigType;
    out[kServerKey] = server;
    out[kUserNameKey] = userName;
    out[kPasswordKey] = password;
    out[kPortKey] = Json::Value(static_cast<Json::UInt>(port));
    out[kStoreInDBKey] = storeInDB;
    return out;
}

int ProxyConfig::GetConfigType() const {
    return kConfigType;
}

std::unique_ptr<BaseConfig> CreateOverridingConfig(const Json::Value& object) {
    try {
        std::unique_ptr<BaseConfig> config;
        switch (object[kConfigTypeKey].asInt()) {
            case CallConfig::kConfigType:
                config = std::make_unique<CallConfig>();
                break;
            case BackoffConfig::kConfigType:
                config = std::make_unique<BackoffConfig>();
                break;
            case ProxyConfig::kConfigType:
                config = std::make_unique<ProxyConfig>();
                break;
            default:
                return nullptr;
        }
        config->FromJson(object);
        return config;
    } catch (const Json::Exception&) {
        return nullptr;
    }
}

}  // namespace Corvanta::PellixServices
