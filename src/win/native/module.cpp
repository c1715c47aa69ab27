// Modules: the loader's own.
#include "win/native/sdk.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace win {

// Every module links this layer statically, so the image this code lies in is the caller's.
HMODULE ThisModule() { return &__ImageBase; }

HMODULE ModuleFromAddress(const void* address) {
  ::HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const wchar_t*>(address), &module)) {
    return nullptr;
  }
  return module;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  return ::GetModuleFileNameW(native::M(module), native::W(buffer), size);
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return ::LoadLibraryW(native::W(fileName)); }
BOOL FreeLibrary(HMODULE module) { return ::FreeLibrary(native::M(module)); }
HMODULE GetModuleHandleW(LPCWSTR moduleName) { return ::GetModuleHandleW(native::W(moduleName)); }
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  ::HMODULE found = nullptr;
  BOOL ok = ::GetModuleHandleExW(flags, native::W(name), module ? &found : nullptr);
  if (module) *module = found;
  return ok;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  return reinterpret_cast<FARPROC>(::GetProcAddress(native::M(module), procName));
}

}  // namespace win
