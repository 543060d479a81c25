#include "sso/session_id.h"

#include <boost/format.hpp>

namespace Corvanta::PellixServices {

int64_t ComposeSessionId(int64_t steadyNanoseconds, int16_t counter) {
    // Shifted as unsigned: the clock's top bits are meant to fall off.
    const uint64_t shifted = static_cast<uint64_t>(steadyNanoseconds) << 8;
    return static_cast<int64_t>(shifted | (static_cast<uint64_t>(counter) & 0xFFu));
}

std::string SessionIdText(int64_t id) {
    return (boost::format("%ld") % id).str();
}

}  // namespace Corvanta::PellixServices
