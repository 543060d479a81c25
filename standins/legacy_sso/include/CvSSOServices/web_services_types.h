#pragma once

// The export marker and the enumerations shared by every header of the single-sign-on
// services library.

#include <cstdint>

#define CVSSOSERVICES_API __attribute__((visibility("default")))

namespace Corvanta::WebServices {

// The web-service environment a configuration is meant for.
enum Server : std::int32_t {
    ServerProduction = 0,
    ServerStaging = 1,
    ServerDevelopment = 2,
};

}  // namespace Corvanta::WebServices
