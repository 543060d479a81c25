#pragma once

// Control interface of the logging stand-in, for tests and the example host; PxIPCServer itself
// never calls it.

namespace Corvanta::PXSDKLog {

// Reads PXSDK_LOG_FILE and PXSDK_LOG_LEVEL again and applies them to every logger at once.
// A file that cannot be opened sends the lines to standard error instead.
void ReloadConfiguration();

}  // namespace Corvanta::PXSDKLog
