#pragma once

// The one shell path call the library uses.

#include "platform/win_types.h"

// TRUE when a file or directory exists at the path ('\' and '/' both separate its parts).
BOOL PathFileExistsW(LPCWSTR pszPath);
