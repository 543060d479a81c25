#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/process_utils.h"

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
    // The key of the session table and the id shown in log lines.
    std::string sessionId;
    bool supportBothLocalAndAdmin = false;
    // The product's process as its Handshake found it; without one (a session made by hand)
    // the process is looked up in full at each check.
    std::shared_ptr<const StdUtil::ProcessWatch> process;
};

}  // namespace Corvanta::PellixServices
