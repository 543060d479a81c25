#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "sso/connected_client.h"

// Usage events for the identity core's analytics manager. Sending is fire-and-forget: the
// manager's return code is only logged and nothing of the request service depends on it.
namespace Corvanta::PellixServices {

// The dot-separated parts of a version text, each trimmed of white space, empty parts left
// out: " 1.16. .5 " gives {"1", "16", "5"}.
std::vector<std::string> SplitVersion(std::string version);

// The file name of an executable path (UTF-8), '/', '\' and a drive's ':' ending components.
std::string ExecutableFileName(const std::string& path);

// What one handled request tells the analytics manager about itself.
struct CommandEventInput {
    const std::string& name;
    const Json::Value& body;
    const Json::Value& responseBody;
    bool result;
    const std::string& executableFile;
    const std::vector<std::string>& versionParts;
    // When the request was decoded; set for Login only.
    std::optional<std::chrono::steady_clock::time_point> loginStart;
};

// Sends the command event of a request that has a session, when its executable is known and
// the analytics manager tracks its name. Never throws: it runs after the response is made,
// and nothing here may keep the reply from the product.
void TrackCommandEvent(const CommandEventInput& input);

// Sends the product event of a session's start or end; clients is the session table, read
// under its lock by the caller.
void TrackProductEvent(const std::map<std::string, std::shared_ptr<ConnectedClient>>& clients,
                       const ConnectedClient& client, bool connected);

}  // namespace Corvanta::PellixServices
