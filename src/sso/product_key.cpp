#include "sso/product_key.h"

#include <boost/format.hpp>

namespace Corvanta::PellixServices {

std::string ExecutableStem(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

std::string MakeProductKey(const ConnectedClient& client) {
    return (boost::format("%1%:%2%:%3%:%4%") % ExecutableStem(client.executableFile) % client.productName % client.pid %
            client.sessionId)
        .str();
}

}  // namespace Corvanta::PellixServices
