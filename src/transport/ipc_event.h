#pragma once

#include <vector>

namespace Corvanta::Ipc {

// One broadcast event as it goes on the wire. A single instance is shared by the queues of
// every connection it was posted to and is never changed after creation.
struct IpcEvent {
    std::vector<char> message;
};

}  // namespace Corvanta::Ipc
