#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// Head of every usage event.
struct PXSERVICESCORE_API TelmEvent {
    std::int64_t timestamp = -1;
    std::string isTestEvent = "False";
    std::string executableName;
    std::string componentVersion;
};

// A product session connected or disconnected.
struct PXSERVICESCORE_API TelmEventProduct : TelmEvent {
    std::int64_t connectedCount = 0;
    std::string connectedExecutables;
    std::int64_t productProcessId = 0;
    bool isConnected = false;
    bool supportBothLocalAndAdmin = false;
};

// A request of a product was handled.
struct PXSERVICESCORE_API TelmEventCommand : TelmEvent {
    std::string category;
    std::string subCategory;
    std::string commandName;
    bool commandResult = false;
    Json::Value details;
};

class PXSERVICESCORE_API TELMManager {
public:
    static std::shared_ptr<TELMManager> GetInstance();
    static bool IsTrackingRequiredIpcCommand(const std::string& commandName);

    int TrackComponentEventProduct(std::shared_ptr<TelmEventProduct> event);
    int TrackComponentEventCommand(std::shared_ptr<TelmEventCommand> event);
};

}  // namespace Corvanta::PellixServices
