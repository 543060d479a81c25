#pragma once

#include "PxServicesCore/px_services_router.h"

namespace Corvanta::PellixServices {

// Owner of the one router (and so of the one manager) of the process.
class RouterInstance {
public:
    static PxServicesRouter& Get();
};

}  // namespace Corvanta::PellixServices
