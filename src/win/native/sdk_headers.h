// The Windows SDK headers (mingw-w64) that the native backend forwards to, in one place: sdk.h
// includes them ahead of the layer's headers, values.cpp ahead of the SDK's values, and
// gen-sdk-names reads them for the macros the layer's names collide with.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h (which would bring the old winsock.h), and both before the rest,
// which take their types from them.
#include <winsock2.h>

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <objbase.h>
#include <psapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <winver.h>
