// The native backend's view of both worlds: the Windows SDK, minus the macros that would
// rewrite the names the layer declares (sdk_undef.inc, generated at configure time), then the
// layer's own headers. Inside namespace win the layer's types and constants apply; the real
// API is reached as ::Name. DWORD, LONG and HKEY are the SDK's own types on Windows; the layer's
// constants carry the SDK's values (values.cpp checks each one), so flags and codes pass through
// unchanged; pointers to the layer's structures are handed to the API where values.cpp shows
// the two layouts equal.
#pragma once

#include "win/native/sdk_headers.h"
#include "win/native/sdk_undef.inc"

#include "win/win.h"

namespace win::native {

// The layer's 16-bit strings are the API's wchar_t strings.
inline const wchar_t* W(LPCWSTR text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* W(LPWSTR text) { return reinterpret_cast<wchar_t*>(text); }
inline ::HKEY K(HKEY key) { return reinterpret_cast<::HKEY>(key); }
inline ::HMODULE M(HMODULE module) { return static_cast<::HMODULE>(module); }

}  // namespace win::native
