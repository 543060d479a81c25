#pragma once

#include <json/value.h>

#include "PxServicesCore/product_config.h"

namespace Corvanta::PellixServices {

// Reads a product's configuration object ({"server", "oauth2clientid", "oauth2tokenscope",
// "productLineName", "productReleaseId", "productBuildId"}): the server environment into
// `server`, the five texts into `config`, each cut at its first NUL. Missing members read as 0
// or "". False, without throwing, when `object` is neither an object nor null, a member
// cannot be converted or a text has 256 bytes or more (more than ProductConfigToJson can read
// back); setters already called keep what they were given.
bool ProductConfigFromJson(const Json::Value& object, int& server, ProductConfig& config);

// Writes `server` and the five texts of `config` into `out`; a text the configuration cannot
// hand out is written as "". Always true.
bool ProductConfigToJson(int server, const ProductConfig& config, Json::Value& out);

}  // namespace Corvanta::PellixServices
