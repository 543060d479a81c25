#pragma once

#include <cstdint>
#include <string>

namespace Corvanta::PellixServices {

// A product session id: the steady clock in nanoseconds shifted left by 8 bits, with the
// session counter (1 to 255) in the low byte, so that two Handshakes within one clock tick
// still differ. After a long uptime the shifted clock reaches the sign bit and the id is
// negative; it stays unique.
int64_t ComposeSessionId(int64_t steadyNanoseconds, int16_t counter);

// The id as products receive it: signed decimal text.
std::string SessionIdText(int64_t id);

}  // namespace Corvanta::PellixServices
