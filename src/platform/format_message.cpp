#include "platform/format_message.h"

#include <cwchar>

#include "platform/crypt32.h"
#include "platform/win_memory.h"
#include "platform/win_module.h"

namespace {

struct SystemMessage {
    DWORD code;
    const wchar_t* text;
};

// Our own wording for the codes this layer produces. Every text ends in a line end, as
// the system's texts do, because callers put them at the end of log lines unchanged.
// 126 has no entry: its callers supply their own fixed text.
constexpr SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, L"The operation succeeded.\n"},
    {ERROR_INVALID_FUNCTION, L"The function is not supported for this object.\n"},
    {ERROR_FILE_NOT_FOUND, L"No file of that name exists.\n"},
    {ERROR_PATH_NOT_FOUND, L"A directory on the path does not exist.\n"},
    {ERROR_TOO_MANY_OPEN_FILES, L"Too many files are open.\n"},
    {ERROR_ACCESS_DENIED, L"Access was denied.\n"},
    {ERROR_INVALID_HANDLE, L"The handle is not valid.\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory is available for the operation.\n"},
    {ERROR_INVALID_DATA, L"The data is not valid.\n"},
    {ERROR_NO_MORE_FILES, L"There are no more entries.\n"},
    {ERROR_WRITE_PROTECT, L"The medium is read-only.\n"},
    {ERROR_BAD_LENGTH, L"A structure was passed with a wrong size.\n"},
    {ERROR_GEN_FAILURE, L"The system could not complete the operation.\n"},
    {ERROR_NOT_SUPPORTED, L"The request is not supported.\n"},
    {ERROR_FILE_EXISTS, L"The file already exists.\n"},
    {ERROR_INVALID_PARAMETER, L"A parameter is not valid.\n"},
    {ERROR_BROKEN_PIPE, L"The other end of the pipe was closed.\n"},
    {ERROR_DISK_FULL, L"No space is left on the device.\n"},
    {ERROR_INSUFFICIENT_BUFFER, L"The buffer is too small for the data.\n"},
    {ERROR_PROC_NOT_FOUND, L"The module does not export that procedure.\n"},
    {ERROR_DIR_NOT_EMPTY, L"The directory is not empty.\n"},
    {ERROR_BAD_ARGUMENTS, L"One or more arguments are not valid.\n"},
    {ERROR_MORE_DATA, L"More data is available than the buffer can hold.\n"},
    {ERROR_BUSY, L"The resource is in use.\n"},
    {ERROR_ALREADY_EXISTS, L"An object of that name already exists.\n"},
    {ERROR_ENVVAR_NOT_FOUND, L"The environment variable is not set.\n"},
    {ERROR_FILENAME_EXCED_RANGE, L"The file name is too long.\n"},
    {ERROR_MR_MID_NOT_FOUND, L"No message text exists for the code.\n"},
    {ERROR_NOT_FOUND, L"The element was not found.\n"},
    {ERROR_UNKNOWN_REVISION, L"The revision level is not known.\n"},
    {ERROR_INVALID_ACL, L"The access control list is malformed.\n"},
    {ERROR_INVALID_SID, L"The security identifier is malformed.\n"},
    {ERROR_INVALID_SECURITY_DESCR, L"The security descriptor is malformed.\n"},
    {ERROR_TIMEOUT, L"The operation timed out.\n"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, L"The module has no message table.\n"},
    {ERROR_CANT_RESOLVE_FILENAME, L"The path could not be resolved.\n"},
    // The CryptoAPI decoders' ASN.1 codes (platform/crypt32.h).
    {CRYPT_E_ASN1_CORRUPT, L"The ASN.1 data is corrupt.\n"},
    {CRYPT_E_ASN1_EOD, L"The ASN.1 data ends unexpectedly.\n"},
    {CRYPT_E_ASN1_LARGE, L"The ASN.1 value is too large.\n"},
    {CRYPT_E_ASN1_BADTAG, L"The ASN.1 value has an unexpected tag.\n"},
};

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD /*languageId*/, LPWSTR buffer, DWORD size,
                     va_list* /*arguments*/) {
    const wchar_t* text = nullptr;
    DWORD notFound = ERROR_MR_MID_NOT_FOUND;
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source != nullptr) {
        auto module = static_cast<HMODULE>(const_cast<void*>(source));
        if (!Corvanta::Platform::ModuleHasMessageTable(module)) {
            notFound = ERROR_RESOURCE_TYPE_NOT_FOUND;
        }
        text = Corvanta::Platform::ModuleMessageText(module, messageId);
    }
    if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        text = Corvanta::Platform::SystemMessageText(messageId);
    }
    if (text == nullptr) {
        SetLastError(notFound);
        return 0;
    }
    const size_t length = std::wcslen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* block = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (length + 1) * sizeof(wchar_t)));
        if (block == nullptr) {
            return 0;
        }
        std::wmemcpy(block, text, length + 1);
        *reinterpret_cast<wchar_t**>(buffer) = block;
    } else {
        if (buffer == nullptr || size < length + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::wmemcpy(buffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

namespace Corvanta::Platform {

const wchar_t* SystemMessageText(DWORD code) {
    for (const auto& message : kSystemMessages) {
        if (message.code == code) {
            return message.text;
        }
    }
    return nullptr;
}

}  // namespace Corvanta::Platform
