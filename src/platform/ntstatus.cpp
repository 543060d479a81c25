#include "platform/ntstatus.h"

#include "platform/win_module.h"

namespace {

struct StatusText {
    NTSTATUS status;
    const wchar_t* text;
};

// Our own wording for the status codes that the CNG layer returns, in the form of the
// platform's message texts (line end included).
constexpr StatusText kStatusTexts[] = {
    {STATUS_SUCCESS, L"The operation completed successfully.\n"},
    {STATUS_INVALID_HANDLE, L"The handle given to the function is not valid.\n"},
    {STATUS_INVALID_PARAMETER, L"A parameter given to the function is not valid.\n"},
    {STATUS_NO_MEMORY, L"Not enough memory is available to complete the operation.\n"},
    {STATUS_BUFFER_TOO_SMALL, L"The output buffer is too small for the result.\n"},
    {STATUS_DATA_ERROR, L"The data is damaged or does not match the key.\n"},
    {STATUS_NOT_SUPPORTED, L"The request is not supported.\n"},
    {STATUS_INTERNAL_ERROR, L"The cryptographic provider met an internal error.\n"},
    {STATUS_INVALID_BUFFER_SIZE, L"The buffer's size is not valid for the operation.\n"},
    {STATUS_NOT_FOUND, L"The requested algorithm or provider was not found.\n"},
    {STATUS_INVALID_SIGNATURE, L"The signature does not match the data.\n"},
};

const wchar_t* NtStatusText(DWORD messageId) {
    for (const StatusText& entry : kStatusTexts) {
        if (static_cast<DWORD>(entry.status) == messageId) return entry.text;
    }
    return nullptr;
}

// NTDLL's message table is ours; the module table it joins is constant-initialised, so it
// can be filled from a static initialiser.
const bool kRegistered = Corvanta::Platform::SetSystemModuleMessageTable(L"ntdll.dll", &NtStatusText);

}  // namespace
