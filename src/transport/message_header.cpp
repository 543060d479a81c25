#include "transport/message_header.h"

#include "foundation/text_utils.h"

namespace Corvanta::Ipc {

MessageHeader MakeMessageHeader() {
    MessageHeader header{};
    header.headerSize = kMessageHeaderSize;
    StdUtil::CopyToBuffer(header.version, sizeof(header.version), kMessageVersion);
    return header;
}

}  // namespace Corvanta::Ipc
