#pragma once

#include "CvSSOServices/web_services_types.h"

namespace Corvanta::WebServicesUI {

// Brings the library up and down for the process. Initialize on an initialised library and
// Uninitialize on one that is not change nothing and answer true.
class CVSSOSERVICES_API WebServicesUIManager {
public:
    static bool Initialize();
    static bool IsInitialized();
    // Pending notifications are dropped; observers stay registered.
    static bool Uninitialize();
};

}  // namespace Corvanta::WebServicesUI
