// Security identifiers, access lists and descriptors: the machine's own.
#include "win/native/sdk.h"

#include <mutex>
#include <vector>

namespace win {
namespace {
::PACL A(PACL acl) { return reinterpret_cast<::PACL>(acl); }
::PACL* A(PACL* acl) { return reinterpret_cast<::PACL*>(acl); }
using native::W;
}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  return ::AllocateAndInitializeSid(reinterpret_cast<::PSID_IDENTIFIER_AUTHORITY>(
                                        const_cast<SID_IDENTIFIER_AUTHORITY*>(authority)),
                                    count, sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7, sid);
}
void* FreeSid(PSID sid) { return ::FreeSid(sid); }
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
  return ::CreateWellKnownSid(static_cast<::WELL_KNOWN_SID_TYPE>(type), domainSid, sid, size);
}
BOOL IsValidSid(PSID sid) { return ::IsValidSid(sid); }
DWORD GetLengthSid(PSID sid) { return ::GetLengthSid(sid); }
BOOL EqualSid(PSID a, PSID b) { return ::EqualSid(a, b); }
BOOL CopySid(DWORD destLength, PSID dest, PSID src) { return ::CopySid(destLength, dest, src); }
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  return ::ConvertSidToStringSidW(sid, reinterpret_cast<wchar_t**>(text));
}
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  return ::ConvertStringSidToSidW(W(text), sid);
}

// The user of this process's token; read once and kept for the life of the process.
PSID CurrentUserSid() {
  static std::vector<BYTE> sid = [] {
    std::vector<BYTE> bytes;
    ::HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return bytes;
    ::DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      auto* user = reinterpret_cast<::TOKEN_USER*>(info.data());
      DWORD length = ::GetLengthSid(user->User.Sid);
      bytes.resize(length);
      ::CopySid(length, bytes.data(), user->User.Sid);
    }
    ::CloseHandle(token);
    return bytes;
  }();
  return sid.empty() ? nullptr : sid.data();
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  return ::InitializeAcl(A(acl), length, revision);
}
BOOL IsValidAcl(PACL acl) { return ::IsValidAcl(A(acl)); }
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return ::AddAccessAllowedAce(A(acl), revision, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return ::AddAccessAllowedAceEx(A(acl), revision, flags, mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return ::AddAccessDeniedAce(A(acl), revision, mask, sid);
}
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return ::AddAccessDeniedAceEx(A(acl), revision, flags, mask, sid);
}
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) { return ::GetAce(A(acl), index, ace); }
BOOL GetAclInformation(PACL acl, LPVOID info, DWORD length, ACL_INFORMATION_CLASS infoClass) {
  return ::GetAclInformation(A(acl), info, length, static_cast<::ACL_INFORMATION_CLASS>(infoClass));
}
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* newAcl) {
  return ::SetEntriesInAclW(count, reinterpret_cast<::PEXPLICIT_ACCESS_W>(entries), A(oldAcl),
                            A(newAcl));
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  return ::InitializeSecurityDescriptor(sd, revision);
}
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) { return ::IsValidSecurityDescriptor(sd); }
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  return ::SetSecurityDescriptorDacl(sd, present, A(dacl), defaulted);
}
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl,
                               BOOL* defaulted) {
  ::BOOL p = FALSE, d = FALSE;
  BOOL ok = ::GetSecurityDescriptorDacl(sd, &p, A(dacl), &d);
  if (present) *present = p;
  if (defaulted) *defaulted = d;
  return ok;
}
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  return ::SetSecurityDescriptorOwner(sd, owner, defaulted);
}
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted) {
  ::BOOL d = FALSE;
  BOOL ok = ::GetSecurityDescriptorOwner(sd, owner, &d);
  if (defaulted) *defaulted = d;
  return ok;
}
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision) {
  return ::GetSecurityDescriptorControl(sd, control, revision);
}
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  return ::GetSecurityDescriptorLength(sd);
}
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absoluteSd, PSECURITY_DESCRIPTOR selfRelativeSd,
                        DWORD* length) {
  return ::MakeSelfRelativeSD(absoluteSd, selfRelativeSd, length);
}
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* sd) {
  return ::GetNamedSecurityInfoW(W(name), static_cast<::SE_OBJECT_TYPE>(type), info, owner, group,
                                 A(dacl), A(sacl), sd);
}
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl) {
  return ::SetNamedSecurityInfoW(W(name), static_cast<::SE_OBJECT_TYPE>(type), info, owner, group,
                                 A(dacl), A(sacl));
}
void MapGenericMask(DWORD* mask, const GENERIC_MAPPING* mapping) {
  ::DWORD m = *mask;
  ::MapGenericMask(&m, reinterpret_cast<::PGENERIC_MAPPING>(const_cast<GENERIC_MAPPING*>(mapping)));
  *mask = m;
}
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return ::LocalAlloc(flags, bytes); }
HLOCAL LocalFree(HLOCAL mem) { return ::LocalFree(mem); }

}  // namespace win
