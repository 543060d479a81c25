#pragma once

#include <string>

#include "sso/connected_client.h"

namespace Corvanta::PellixServices {

// The last path component ('/' and '\' both end a component) without its last extension:
// "C:\Apps\Tool.exe" gives "Tool". A leading dot does not start an extension.
std::string ExecutableStem(const std::string& path);

// The product's name in log lines: "<executable stem>:<product name>:<pid>:<session id>".
std::string MakeProductKey(const ConnectedClient& client);

}  // namespace Corvanta::PellixServices
