#pragma once

#include <cstdint>
#include <string>

namespace Corvanta::PellixServices {

// One product session, made at its Handshake and never changed afterwards; request handlers
// keep copies of the shared pointer while they work, so it may outlive its map entry.
struct ConnectedClient {
    // The session under which the identity core knows the product (UTF-8).
    std::string identitySessionId;
    int64_t pid = 0;
    std::string productName;
    // The product's executable as the product sent it, separators unchanged.
    std::string executableFile;
    std::string pluginVersion;
    // The key of RequestManager::clients and the id shown in log lines.
    std::string sessionId;
    bool supportBothLocalAndAdmin = false;
};

}  // namespace Corvanta::PellixServices
