// Compile-time proof that the layer's constants and structures are the SDK's: every constant
// both define has the same value, and every structure the forwarders hand to the API through a
// pointer has the SDK's size and field offsets. Nothing here runs.
#include "win/native/sdk_headers.h"

#include <cstddef>
#include <cstdint>

#define RC_SDK_VALUE(name) constexpr uint32_t kSdk_##name = static_cast<uint32_t>(name);
#include "win/native/sdk_values.inc"
#undef RC_SDK_VALUE

#include "win/native/sdk_undef.inc"
#include "win/win.h"

#define RC_SDK_VALUE(name)                                       \
  static_assert(static_cast<uint32_t>(win::name) == kSdk_##name, \
                "win::" #name " differs from the SDK");
#include "win/native/sdk_values.inc"
#undef RC_SDK_VALUE

#define RC_SAME_SIZE(type) static_assert(sizeof(win::type) == sizeof(::type), #type " size")
#define RC_SAME_FIELD(type, field) \
  static_assert(offsetof(win::type, field) == offsetof(::type, field), #type "::" #field)

static_assert(sizeof(win::DWORD) == sizeof(::DWORD) && sizeof(win::LONG) == sizeof(::LONG));
static_assert(sizeof(win::WCHAR) == sizeof(wchar_t));
RC_SAME_SIZE(FILETIME);
RC_SAME_SIZE(LARGE_INTEGER);
RC_SAME_SIZE(SECURITY_ATTRIBUTES);
RC_SAME_FIELD(SECURITY_ATTRIBUTES, bInheritHandle);
RC_SAME_SIZE(OVERLAPPED);
RC_SAME_FIELD(OVERLAPPED, hEvent);
RC_SAME_SIZE(WIN32_FIND_DATAW);
RC_SAME_FIELD(WIN32_FIND_DATAW, nFileSizeLow);
RC_SAME_FIELD(WIN32_FIND_DATAW, cFileName);
RC_SAME_FIELD(WIN32_FIND_DATAW, cAlternateFileName);
RC_SAME_SIZE(WIN32_FILE_ATTRIBUTE_DATA);
RC_SAME_SIZE(BY_HANDLE_FILE_INFORMATION);
RC_SAME_FIELD(BY_HANDLE_FILE_INFORMATION, nFileIndexLow);
RC_SAME_FIELD(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow);
RC_SAME_SIZE(PROCESSENTRY32W);
RC_SAME_FIELD(PROCESSENTRY32W, th32ParentProcessID);
RC_SAME_FIELD(PROCESSENTRY32W, szExeFile);
RC_SAME_SIZE(SYSTEMTIME);
RC_SAME_SIZE(OSVERSIONINFOW);
RC_SAME_FIELD(OSVERSIONINFOW, szCSDVersion);
RC_SAME_SIZE(SYSTEM_INFO);
RC_SAME_FIELD(SYSTEM_INFO, dwNumberOfProcessors);
RC_SAME_FIELD(SYSTEM_INFO, wProcessorRevision);
RC_SAME_SIZE(VS_FIXEDFILEINFO);
RC_SAME_SIZE(SID_IDENTIFIER_AUTHORITY);
RC_SAME_SIZE(SID);
RC_SAME_SIZE(ACL);
RC_SAME_SIZE(ACE_HEADER);
RC_SAME_SIZE(ACCESS_ALLOWED_ACE);
RC_SAME_FIELD(ACCESS_ALLOWED_ACE, SidStart);
RC_SAME_SIZE(ACL_SIZE_INFORMATION);
RC_SAME_SIZE(TRUSTEE_W);
RC_SAME_FIELD(TRUSTEE_W, ptstrName);
RC_SAME_SIZE(EXPLICIT_ACCESS_W);
RC_SAME_FIELD(EXPLICIT_ACCESS_W, Trustee);
RC_SAME_SIZE(SECURITY_DESCRIPTOR);
RC_SAME_FIELD(SECURITY_DESCRIPTOR, Dacl);
RC_SAME_SIZE(GENERIC_MAPPING);
static_assert(sizeof(win::CRITICAL_SECTION) >= sizeof(::CRITICAL_SECTION) &&
              alignof(win::CRITICAL_SECTION) >= alignof(::CRITICAL_SECTION));
