/*
 * Forwards to the window's own Post, turning its result into BOOL.
 */
#include "platform/window_messages.h"

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) {
        return FALSE;
    }
    return hWnd->Post(Msg, wParam, lParam) ? TRUE : FALSE;
}
