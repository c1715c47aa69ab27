// Operating-system checks of the machine the system runs on.
#pragma once

#include <cstdint>

// True when the Windows major version (the low byte of GetVersion) is above 5: Vista and later.
bool IsVistaOrLater();
// True when the major version is exactly 5: Windows 2000, XP and Server 2003.
bool IsMajorVersion5();
// 64 when the native processor architecture is x64 (9) or Itanium (6), else 32.
int32_t GetNativeBits();
// The current UTC time as seconds since 1970-01-01 (from GetSystemTime).
int64_t UtcSecondsNow();
