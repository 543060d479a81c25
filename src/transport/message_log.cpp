#include "transport/message_log.h"

#include <array>
#include <string_view>
#include <utility>

#include <boost/crc.hpp>

#include "foundation/json_text.h"
#include "foundation/text_utils.h"

namespace Corvanta::Ipc {

namespace {

// "SessionUri" and "SignedUrl" are answers that sign whoever opens them in as the user.
constexpr std::array<std::string_view, 6> kSecretMembers = {"AccessToken", "IdToken",    "Password",
                                                            "password",    "SessionUri", "SignedUrl"};
// More than a log line keeps of a JSON text, so that cutting the written text gives the same
// line as cutting the whole text would.
constexpr size_t kLogTextWritten = 4096;

bool IsSecretMember(std::string_view name) {
    for (std::string_view secret : kSecretMembers) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t ComputeCrc32(const std::vector<char>& message) {
    boost::crc_32_type crc;
    crc.process_bytes(message.data(), message.size());
    return crc.checksum();
}

std::string MaskedJsonForLog(const Json::Value& value) {
    return StdUtil::TruncateForLog(PellixServices::JsonToString(value, kLogTextWritten, IsSecretMember));
}

std::string PrepareMessageForLog(const std::vector<char>& message) {
    if (message.empty()) {
        return {};
    }
    Json::Value root;
    if (!PellixServices::ParseJson(std::string(message.begin(), message.end()), root)) {
        return {};
    }
    return MaskedJsonForLog(root);
}

}  // namespace Corvanta::Ipc
