#include "sso/session_id.h"

#include <stdexcept>

#include <boost/format.hpp>
#include <openssl/rand.h>

namespace Corvanta::PellixServices {

int64_t ComposeSessionId(uint64_t randomBits, int16_t counter) {
    // Shifted as unsigned: the top byte of the random bits is meant to fall off.
    const uint64_t shifted = randomBits << 8;
    return static_cast<int64_t>(shifted | (static_cast<uint64_t>(counter) & 0xFFu));
}

uint64_t SessionIdRandomBits() {
    uint64_t bits = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1) {
        // A guessable id would let another process act as the product: no id at all then.
        throw std::runtime_error("no random bytes for a session id");
    }
    return bits;
}

std::string SessionIdText(int64_t id) {
    return (boost::format("%ld") % id).str();
}

}  // namespace Corvanta::PellixServices
