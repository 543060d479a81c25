#include "PxServicesCore/telm_manager.h"

#include "core_state.h"

namespace Corvanta::PellixServices {

using namespace CoreDetail;

std::shared_ptr<TELMManager> TELMManager::GetInstance() {
    static const auto manager = std::make_shared<TELMManager>();
    return manager;
}

bool TELMManager::IsTrackingRequiredIpcCommand(const std::string& commandName) {
    Json::Value arguments;
    arguments["commandName"] = commandName;
    Record("TELMManager::IsTrackingRequiredIpcCommand", arguments);
    bool tracked;
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        tracked = !state.trackedCommands || state.trackedCommands->count(commandName) != 0;
    }
    return AnswerBool(AnswerFor("TELMManager::IsTrackingRequiredIpcCommand"), tracked);
}

int TELMManager::TrackComponentEventProduct(std::shared_ptr<TelmEventProduct> event) {
    Json::Value arguments(Json::objectValue);
    if (event) {
        arguments["executableName"] = event->executableName;
        arguments["isConnected"] = event->isConnected;
    }
    Record("TELMManager::TrackComponentEventProduct", arguments);
    const int code = static_cast<int>(
        AnswerInt(AnswerFor("TELMManager::TrackComponentEventProduct"), event ? PxSuccess : PxGeneralFailure));
    if (event) {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.productEvents.push_back(std::move(event));
        while (state.productEvents.size() > state.callLimit) {
            state.productEvents.pop_front();
        }
    }
    return code;
}

int TELMManager::TrackComponentEventCommand(std::shared_ptr<TelmEventCommand> event) {
    Json::Value arguments(Json::objectValue);
    if (event) {
        arguments["commandName"] = event->commandName;
        arguments["commandResult"] = event->commandResult;
    }
    Record("TELMManager::TrackComponentEventCommand", arguments);
    const int code = static_cast<int>(
        AnswerInt(AnswerFor("TELMManager::TrackComponentEventCommand"), event ? PxSuccess : PxGeneralFailure));
    if (event) {
        CoreState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.commandEvents.push_back(std::move(event));
        while (state.commandEvents.size() > state.callLimit) {
            state.commandEvents.pop_front();
        }
    }
    return code;
}

}  // namespace Corvanta::PellixServices
