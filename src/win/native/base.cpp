// Last error, handles and waits: the kernel's own.
#include "win/native/sdk.h"

namespace win {

DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD code) { ::SetLastError(code); }
BOOL CloseHandle(HANDLE h) { return ::CloseHandle(h); }
DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) { return ::WaitForSingleObject(h, timeoutMs); }

}  // namespace win
