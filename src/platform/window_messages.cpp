#include "platform/window_messages.h"

int PostMessageW(HWND hWnd, unsigned int Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) {
        return 0;
    }
    return hWnd->Post(Msg, wParam, lParam) ? 1 : 0;
}
