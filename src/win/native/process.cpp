// Processes: the kernel's own, through the tool-help snapshot and the process-status API.
#include "win/native/sdk.h"

namespace win {
namespace {
::PROCESSENTRY32W* PE(PROCESSENTRY32W* entry) {
  return reinterpret_cast<::PROCESSENTRY32W*>(entry);
}
}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  return ::CreateToolhelp32Snapshot(flags, processId);
}
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return ::Process32FirstW(snapshot, PE(entry));
}
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return ::Process32NextW(snapshot, PE(entry));
}
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  return ::OpenProcess(desiredAccess, inheritHandle, processId);
}
HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
  return ::K32GetModuleFileNameExW(process, native::M(module), native::W(buffer), size);
}
BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  return ::TerminateProcess(process, exitCode);
}
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  return ::GetExitCodeProcess(process, exitCode);
}

}  // namespace win
