#pragma once

// Window messages: a window is the host's message queue (PxIPCServer/host_window.h); posting
// appends to it and wakes the host's UI thread, which runs the queue's loop.

#include "PxIPCServer/host_window.h"
#include "platform/win_types.h"

inline constexpr UINT WM_USER = 0x0400;

// Appends (message, wParam, lParam) to the window's queue. TRUE on success; FALSE for a null
// window or one whose loop has been asked to quit.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
