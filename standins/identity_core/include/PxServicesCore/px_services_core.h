#pragma once

// Everything the identity core offers to its callers.

#include "PxServicesCore/base_config.h"
#include "PxServicesCore/internal_handler.h"
#include "PxServicesCore/menu_item.h"
#include "PxServicesCore/observer.h"
#include "PxServicesCore/product_config.h"
#include "PxServicesCore/proxy_config_handler.h"
#include "PxServicesCore/px_records.h"
#include "PxServicesCore/px_services_mgr.h"
#include "PxServicesCore/px_services_router.h"
#include "PxServicesCore/px_types.h"
#include "PxServicesCore/telm_manager.h"
#include "PxServicesCore/web_services_ui_private.h"
