// libcurl's header as the Windows build sees it. On Windows curl's headers include the SDK
// (winsock2.h, windows.h) for their socket types; the SDK's macros that would rewrite the
// names the layer declares (ERROR_SUCCESS, FILE_SHARE_READ, ...) go again right after, so code
// outside src/win/ keeps seeing the layer's names only.
#pragma once
#include_next <curl/curl.h>
#include "win/native/sdk_undef.inc"
