// Security identifiers, access-control lists and security descriptors.
//
// The binary layouts are Windows' own: a SID is a revision, a count, a 6-byte authority and
// 32-bit sub-authorities in one block; an ACL is an 8-byte header followed by its ACEs in the
// same block; a self-relative descriptor holds offsets to its parts instead of pointers. The
// access lists of files and folders are read and written by name (GetNamedSecurityInfoW,
// SetNamedSecurityInfoW); a file or folder without a list of its own has the one it inherits.
//
// Memory the functions hand out (AllocateAndInitializeSid's SID excepted, which FreeSid
// releases) is released with LocalFree. Every function is thread-safe.
#pragma once

#include "win/base.h"

namespace win {

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using HLOCAL = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];  // SubAuthorityCount entries
};

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_MAX_SID_SIZE = 8 + 4 * SID_MAX_SUB_AUTHORITIES;  // 68

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 2}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY = {{0, 0, 0, 0, 0, 3}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

// Relative identifiers of well-known SIDs.
constexpr DWORD SECURITY_NULL_RID = 0;
constexpr DWORD SECURITY_WORLD_RID = 0;                // S-1-1-0 Everyone
constexpr DWORD SECURITY_CREATOR_OWNER_RID = 0;        // S-1-3-0
constexpr DWORD SECURITY_INTERACTIVE_RID = 4;          // S-1-5-4
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;  // S-1-5-11
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;        // S-1-5-18
constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;           // S-1-5-21-... machine accounts
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;      // S-1-5-32-...
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;
constexpr DWORD DOMAIN_ALIAS_RID_POWER_USERS = 547;

enum WELL_KNOWN_SID_TYPE {
  WinNullSid = 0,
  WinWorldSid = 1,
  WinLocalSid = 2,
  WinCreatorOwnerSid = 3,
  WinInteractiveSid = 11,
  WinAuthenticatedUserSid = 17,
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
  WinBuiltinGuestsSid = 28,
  WinBuiltinPowerUsersSid = 29,
};

// AllocateAndInitializeSid: a SID of count (1..8) sub-authorities, released with FreeSid.
// FALSE with ERROR_INVALID_PARAMETER for a null argument or a count outside 1..8.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid);
// Releases a SID of AllocateAndInitializeSid; returns null.
void* FreeSid(PSID sid);
// Writes a well-known SID into sid (*size bytes); FALSE with ERROR_INSUFFICIENT_BUFFER and the
// size needed in *size when it does not fit, ERROR_INVALID_PARAMETER for an unknown type.
// domainSid is ignored (only domain-free SIDs are known).
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size);
BOOL IsValidSid(PSID sid);
// The SID's size in bytes (8 + 4 per sub-authority); 0 for an invalid SID.
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
// Copies a SID into dest (destLength bytes); ERROR_INSUFFICIENT_BUFFER when it does not fit.
BOOL CopySid(DWORD destLength, PSID dest, PSID src);
// "S-1-5-32-545" form, allocated with LocalAlloc.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// Parses "S-1-..." (or the aliases WD, SY, BA, BU, AU); the SID is allocated with LocalAlloc.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

// The SID of the machine's user (S-1-5-21-<machine>-1000); the bytes live as long as the process.
PSID CurrentUserSid();

// Access-control lists.
constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACL_REVISION_DS = 4;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;  // bytes of the whole block, header included
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// Allowed and denied entries share one layout: the SID starts at SidStart and runs on.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

// ACE flags.
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;
constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;

enum ACL_INFORMATION_CLASS {
  AclRevisionInformation = 1,
  AclSizeInformation = 2,
};
struct ACL_REVISION_INFORMATION {
  DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// InitializeAcl: an empty list in length bytes (at least 8, a multiple of 4); FALSE with
// ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL IsValidAcl(PACL acl);
// Append an entry at the end of the list; FALSE with ERROR_ALLOTTED_SPACE_EXCEEDED when the
// block has no room, ERROR_INVALID_SID / ERROR_INVALID_ACL for bad arguments.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
// The entry at index (0-based) inside the list; FALSE with ERROR_INVALID_PARAMETER past the end.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL GetAclInformation(PACL acl, LPVOID info, DWORD length, ACL_INFORMATION_CLASS infoClass);

// Explicit access entries (SetEntriesInAclW).
enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
  SET_AUDIT_SUCCESS = 5,
  SET_AUDIT_FAILURE = 6,
};
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum TRUSTEE_FORM {
  TRUSTEE_IS_SID = 0,
  TRUSTEE_IS_NAME = 1,
  TRUSTEE_BAD_FORM = 2,
  TRUSTEE_IS_OBJECTS_AND_SID = 3,
  TRUSTEE_IS_OBJECTS_AND_NAME = 4,
};
enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
  TRUSTEE_IS_DELETED = 6,
  TRUSTEE_IS_INVALID = 7,
  TRUSTEE_IS_COMPUTER = 8,
};
struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // a PSID when TrusteeForm is TRUSTEE_IS_SID
};
// grfInheritance values.
constexpr DWORD NO_INHERITANCE = 0;
constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;
constexpr DWORD INHERIT_NO_PROPAGATE = 0x4;
constexpr DWORD INHERIT_ONLY = 0x8;

struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};

// Builds a new list from oldAcl (may be null) and count entries: GRANT_ACCESS adds an allowed
// entry (merged into an existing explicit allowed entry of the same trustee and flags), SET_ACCESS
// replaces the trustee's allowed and denied entries, DENY_ACCESS adds a denied entry placed
// before the allowed ones, REVOKE_ACCESS removes the trustee's explicit entries. Trustees are
// SIDs or the names "Everyone", "SYSTEM", "Administrators", "Users", "Authenticated Users",
// "CURRENT_USER" and the machine's user name. Returns ERROR_SUCCESS with *newAcl allocated by
// LocalAlloc, or a Win32 code (ERROR_INVALID_PARAMETER, ERROR_NONE_MAPPED for an unknown name).
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* newAcl);

// Security descriptors.
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;

constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// The absolute form: pointers to the parts, which the caller keeps alive.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
// The self-relative form: byte offsets from the start of the block (0 = absent).
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd);
// present FALSE removes the list; present TRUE with a null dacl is a null list (everyone may do
// everything). Only absolute descriptors can be changed (ERROR_INVALID_SECURITY_DESCR).
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted);
// Works on either form; *dacl points into the descriptor.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl, BOOL* defaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision);
// Bytes of the descriptor in self-relative form (what MakeSelfRelativeSD writes).
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd);
// Writes the self-relative form of an absolute descriptor into *length bytes;
// ERROR_INSUFFICIENT_BUFFER with the size needed in *length when it does not fit.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absoluteSd, PSECURITY_DESCRIPTOR selfRelativeSd,
                        DWORD* length);

// Named objects' security.
enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_SERVICE = 2,
  SE_PRINTER = 3,
  SE_REGISTRY_KEY = 4,
  SE_LMSHARE = 5,
  SE_KERNEL_OBJECT = 6,
};

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// GetNamedSecurityInfoW: for SE_FILE_OBJECT, the access list of a file or folder (and its owner
// when asked). *sd receives a self-relative descriptor allocated with LocalAlloc (release it
// with LocalFree); *dacl and *owner point into it. Returns ERROR_SUCCESS or a Win32 code
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_PARAMETER for other object types,
// ERROR_EAS_NOT_SUPPORTED where the file system keeps no access lists).
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* sd);
// SetNamedSecurityInfoW: replaces the stored access list (a null dacl stores a null list) and
// with PROTECTED_/UNPROTECTED_DACL_SECURITY_INFORMATION the protection flag. Returns
// ERROR_SUCCESS or a Win32 code as above; ERROR_ACCESS_DENIED when the caller may not change
// the list.
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl);

// Generic rights and what they mean for one kind of object (MapGenericMask).
struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
};
// Replaces the GENERIC_* bits of *mask by the rights mapping gives them.
void MapGenericMask(DWORD* mask, const GENERIC_MAPPING* mapping);

// Local heap (what LocalFree releases). LMEM_ZEROINIT zero-fills.
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success (and for a null argument).
HLOCAL LocalFree(HLOCAL mem);

// Error codes of this part of the layer.
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_REVISION_MISMATCH = 1306;
constexpr DWORD ERROR_INVALID_OWNER = 1307;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_INVALID_PRIMARY_GROUP = 1308;

}  // namespace win
