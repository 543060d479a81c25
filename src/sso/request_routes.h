#pragma once

#include <string>
#include <vector>

#include "sso/request_context.h"

// The routing table of the request names that products send; a name missing from it is
// answered as an unknown request.
namespace Corvanta::PellixServices {

// One row of the routing table: a request name and the route that answers it.
struct RequestRoute {
    const char* name;
    void (*handler)(RequestContext& context);
};

// Searched in order by exact, case-sensitive name.
const std::vector<RequestRoute>& Routes();
const RequestRoute* FindRoute(const std::string& name);

void RouteGetProductInformation(RequestContext& context);
void RouteFreezeSSOServerProcess(RequestContext& context);
void RouteUnknown(RequestContext& context);

}  // namespace Corvanta::PellixServices
