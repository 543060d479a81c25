#include "sso/event_message.h"

#include <chrono>
#include <thread>

#include "foundation/json_text.h"

namespace Corvanta::PellixServices {

namespace {

constexpr int kBroadcastTries = 11;
constexpr std::chrono::milliseconds kRetryWait{5};

}  // namespace

bool BuildEventMessage(const std::string& name, const Json::Value& body, std::string& out) {
    Json::Value event(Json::objectValue);
    event["Type"] = "event";
    event["MessageId"] = name;
    event["Body"] = body.isNull() ? Json::Value(Json::objectValue) : body;
    out = JsonToWellFormedString(event);
    return true;
}

int BroadcastWithRetries(const std::function<int()>& broadcast) {
    int code = kNoEventConnection;
    for (int attempt = 0; attempt < kBroadcastTries; ++attempt) {
        code = broadcast();
        if (code != kNoEventConnection) {
            break;
        }
        std::this_thread::sleep_for(kRetryWait);
    }
    return code;
}

}  // namespace Corvanta::PellixServices
