#pragma once

// Request names and body members that more than one part of the request service reads or
// writes: dispatch, the UI-thread queue, the handlers and the analytics must agree on them.
namespace Corvanta::PellixServices {

inline constexpr const char* kHandshake = "Handshake";
inline constexpr const char* kGoodbye = "Goodbye";
inline constexpr const char* kHeartBeat = "HeartBeat";
inline constexpr const char* kLogin = "Login";
inline constexpr const char* kLogout = "Logout";
inline constexpr const char* kLoadLoginFromCache = "LoadLoginFromCache";
inline constexpr const char* kSetProductConfig = "SetProductConfig";

inline constexpr const char* kStatusKey = "status";
inline constexpr const char* kErrorMessageKey = "ErrorMessage";
inline constexpr const char* kProductNameKey = "ProductName";
inline constexpr const char* kExecutableFileKey = "ExecutableFile";
inline constexpr const char* kPluginVersionKey = "PxSDKPluginVersion";
inline constexpr const char* kProductConfigKey = "ProductConfig";
inline constexpr const char* kUserNameKey = "UserName";
inline constexpr const char* kPasswordKey = "Password";
inline constexpr const char* kLoginModeKey = "LoginMode";
inline constexpr const char* kFlagsKey = "Flags";

}  // namespace Corvanta::PellixServices
