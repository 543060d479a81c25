#pragma once

#include <json/value.h>

#include "PxServicesCore/px_types.h"

namespace Corvanta::PellixServices {

// Base of the overriding configurations a product hands to PxServicesRouter::SetOverridingConfig;
// the identity core owns a configuration once it has it and deletes it through this base.
class PXSERVICESCORE_API BaseConfig {
public:
    virtual ~BaseConfig() = default;
    virtual void FromJson(const Json::Value& object) = 0;
    virtual Json::Value ToJson() const = 0;
    virtual int GetConfigType() const = 0;
};

}  // namespace Corvanta::PellixServices
