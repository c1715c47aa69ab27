// FormatMessageW: the system's own message table.
#include "win/native/sdk.h"

namespace win {

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* arguments) {
  return ::FormatMessageW(flags, source, messageId, languageId, native::W(buffer), size, arguments);
}

}  // namespace win
