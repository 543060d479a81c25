#pragma once

// Threads: the pseudo handle of the calling thread and its description.

#include "platform/win_types.h"

HANDLE GetCurrentThread();

// Names the thread for debuggers and process listings. Linux keeps 15 bytes of a thread
// name, so the UTF-8 form of the description is cut to at most 15 bytes at a character
// boundary. Only the calling thread's pseudo handle is accepted (E_INVALIDARG otherwise).
HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description);
