#pragma once

#include <functional>
#include <string>

#include <json/value.h>

namespace Corvanta::PellixServices {

// Writes the event envelope {"Body", "MessageId": name, "Type": "event"} into out, replacing
// it; a null body is sent as an empty object. Always true.
bool BuildEventMessage(const std::string& name, const Json::Value& body, std::string& out);

// The broadcast codes of the event server.
inline constexpr int kEventPosted = 0;
inline constexpr int kEventRefused = 101;
inline constexpr int kEventServerNotStarted = 102;
inline constexpr int kNoEventConnection = 103;

// Calls broadcast until it finds a connection: while it answers kNoEventConnection, waits
// 5 ms and tries again, eleven tries in all. Returns the last code.
int BroadcastWithRetries(const std::function<int()>& broadcast);

}  // namespace Corvanta::PellixServices
