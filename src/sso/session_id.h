#pragma once

#include <cstdint>
#include <string>

namespace Corvanta::PellixServices {

// A product session id: 56 random bits shifted left by 8 bits, with the session counter (1 to
// 255) in the low byte. Whoever knows an id acts as its product, so the bits come from a
// cryptographic source; an id is negative when the top random bit is set.
int64_t ComposeSessionId(uint64_t randomBits, int16_t counter);

// Fresh bits for ComposeSessionId from OpenSSL's random generator; throws when it has none.
uint64_t SessionIdRandomBits();

// The id as products receive it: signed decimal text.
std::string SessionIdText(int64_t id);

}  // namespace Corvanta::PellixServices
