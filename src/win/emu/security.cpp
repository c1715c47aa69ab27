/*
 * Implements SIDs, access lists and security descriptors of the emulated machine, and decides from
 * them whether the current user may use a file. Raw blocks are read into values (SidBytes, Ace,
 * SdParts), changed there and written back by BuildAcl and BuildSelfRelative. A file's descriptor
 * is kept in an extended attribute of the host file; where there is none, LoadFileDescriptor
 * computes it from the nearest ancestor that has one, or from the drive root's default. Access
 * questions then go to Granted with the SIDs of the user, to which Facts().elevated adds
 * Administrators. Blocks handed to callers come from LocalAlloc, while SdParts merely points into
 * memory owned elsewhere.
 */
#include "win/emu/security.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/emu/file.h"
#include "win/emu/file_internal.h"
#include "win/emu/prefix.h"
#include "win/text.h"

namespace win {

namespace {

// These numbers and kUserRid are part of the user's SID. Descriptors already stored hold that SID
// byte for byte, so changing a number would make their entries stop matching the user.
constexpr DWORD kUserDomain[3] = {2450918722u, 1436217963u, 3102847185u};
constexpr DWORD kUserRid = 1000;
constexpr DWORD kAceBase = 8;  // header + mask, the SID follows

const SID* AsSid(const void* p) { return static_cast<const SID*>(p); }

// Revision, count and the six authority bytes take 8 bytes, and each sub-authority takes 4: SYSTEM
// with one is 12 bytes, the machine's user with five is 28. It reads the count as it stands, so
// SidOk comes first.
DWORD SidLength(const SID* sid) { return 8 + 4u * sid->SubAuthorityCount; }

// Looks at revision and count alone. Code that knows how much room the SID has must compare
// SidLength with it as well, as ReadAcl does.
bool SidOk(const void* p) {
  if (!p) return false;
  const SID* sid = AsSid(p);
  return sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// A SID held by value.
struct SidBytes {
  std::vector<BYTE> bytes;
  SidBytes() = default;
  explicit SidBytes(const void* sid)
      : bytes(static_cast<const BYTE*>(sid),
              static_cast<const BYTE*>(sid) + SidLength(AsSid(sid))) {}
  SidBytes(const SID_IDENTIFIER_AUTHORITY& auth, std::initializer_list<DWORD> subs) {
    // Two sub-authorities give 16 bytes: Administrators, S-1-5-32-544, is the 8-byte head followed
    // by 32 and 544.
    bytes.resize(8 + 4 * subs.size());
    SID* sid = reinterpret_cast<SID*>(bytes.data());
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = static_cast<BYTE>(subs.size());
    sid->IdentifierAuthority = auth;
    size_t i = 0;
    for (DWORD s : subs) std::memcpy(bytes.data() + 8 + 4 * i++, &s, 4);
  }
  // Points into the vector, so it holds only while this object lives unchanged. The const is
  // dropped just to fit the PSID type; callers must not write through it.
  PSID get() const { return const_cast<BYTE*>(bytes.data()); }
  bool operator==(const SidBytes& o) const { return bytes == o.bytes; }
};

SidBytes SystemSid() { return SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}); }
SidBytes AdminsSid() {
  return SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}
SidBytes UsersSid() {
  return SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
}
SidBytes UserSid() {
  return SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, kUserDomain[0], kUserDomain[1],
                                          kUserDomain[2], kUserRid});
}

// One entry of an access list, held by value.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  SidBytes sid;
  // A filled raw marks such an entry, and mask and sid are then unset. Code that uses them checks
  // raw.empty() first.
  std::vector<BYTE> raw;  // entries of other types are kept as they are
};

// Walks an ACL; false when its layout is broken.
bool ReadAcl(const ACL* acl, std::vector<Ace>* out) {
  // A null list fails here too, so callers for whom null means "no list" must handle that before.
  // With a null out the walk checks the layout and collects nothing.
  if (!acl || (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) ||
      acl->AclSize < sizeof(ACL)) {
    return false;
  }
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    // An entry smaller than its own header would leave the walk standing on the same bytes, and
    // one reaching past AclSize would read beyond the list. A list of 28 bytes with one 20-byte
    // entry just fits: 8 + 20 = 28.
    if (header.AceSize < sizeof(ACE_HEADER) || offset + header.AceSize > acl->AclSize) return false;
    if (out) {
      Ace ace;
      ace.type = header.AceType;
      ace.flags = header.AceFlags;
      // The added 8 is the fixed part of a SID, which must be inside the entry before SidOk may
      // look at it. Shorter entries of these types are kept raw.
      if ((header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) &&
          header.AceSize >= kAceBase + 8) {
        std::memcpy(&ace.mask, base + offset + 4, 4);
        const void* sid = base + offset + kAceBase;
        if (!SidOk(sid) || kAceBase + SidLength(AsSid(sid)) > header.AceSize) return false;
        ace.sid = SidBytes(sid);
      } else {
        ace.raw.assign(base + offset, base + offset + header.AceSize);
      }
      out->push_back(std::move(ace));
    }
    offset += header.AceSize;
  }
  return true;
}

// Does no bounds checks, so the list must have passed ReadAcl first. The result is the offset at
// which the next entry would go.
size_t AclBytesInUse(const ACL* acl) {
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    offset += header.AceSize;
  }
  return offset;
}

size_t AceSize(const Ace& ace) {
  return ace.raw.empty() ? kAceBase + ace.sid.bytes.size() : ace.raw.size();
}

// The caller provides AceSize(ace) bytes at the target. An entry for SYSTEM takes 20: 4 for the
// header, 4 for the mask and 12 for the SID.
void WriteAce(BYTE* at, const Ace& ace) {
  if (!ace.raw.empty()) {
    std::memcpy(at, ace.raw.data(), ace.raw.size());
    return;
  }
  ACE_HEADER header{ace.type, ace.flags, static_cast<WORD>(AceSize(ace))};
  std::memcpy(at, &header, sizeof header);
  std::memcpy(at + 4, &ace.mask, 4);
  std::memcpy(at + kAceBase, ace.sid.bytes.data(), ace.sid.bytes.size());
}

// Builds an ACL block of the given entries.
std::vector<BYTE> BuildAcl(const std::vector<Ace>& aces) {
  size_t size = sizeof(ACL);
  for (const auto& a : aces) size += AceSize(a);
  std::vector<BYTE> block(size);
  // AclSize is exactly what the entries take, so the finished list has no spare room and AddAce
  // cannot append to it.
  ACL header{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
  std::memcpy(block.data(), &header, sizeof header);
  size_t offset = sizeof(ACL);
  for (const auto& a : aces) {
    WriteAce(block.data() + offset, a);
    offset += AceSize(a);
  }
  return block;
}

// Shared by the four AddAccess functions. The checks come before the first write, so a refused
// call leaves the list as it was. The entry goes to the end, and because Granted lets the first
// matching entry decide, the order of the calls matters.
BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD flags, ACCESS_MASK mask, PSID sid) {
  if (!acl || !ReadAcl(acl, nullptr)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (!SidOk(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) {
    SetLastError(ERROR_REVISION_MISMATCH);
    return FALSE;
  }
  if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS | 0xC0)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  size_t used = AclBytesInUse(acl);
  Ace ace;
  ace.type = type;
  ace.flags = static_cast<BYTE>(flags);
  ace.mask = mask;
  ace.sid = SidBytes(sid);
  // A full counter is refused as well, since one more entry would wrap the 16-bit AceCount to 0.
  if (used + AceSize(ace) > acl->AclSize || acl->AceCount == 0xFFFF) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  WriteAce(reinterpret_cast<BYTE*>(acl) + used, ace);
  acl->AceCount++;
  // The list's revision is raised when needed but not lowered.
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return TRUE;
}

// The parts of a descriptor in either form.
struct SdParts {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  // The pointers borrow from the descriptor that was read, or from whatever a caller puts in, and
  // that memory must outlive the use of the parts.
  const SID* owner = nullptr;
  const SID* group = nullptr;
  const ACL* sacl = nullptr;
  // Null has two meanings, told apart by SE_DACL_PRESENT in control: no list at all, or a list
  // that is present but null. Granted allows everything in both cases.
  const ACL* dacl = nullptr;
};

// Fills the parts with pointers into sd and copies nothing. The parts may be partly filled when it
// answers false, so they count only after true.
bool ReadSd(const void* sd, SdParts* parts) {
  if (!sd) return false;
  const BYTE* base = static_cast<const BYTE*>(sd);
  if (base[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  WORD control;
  // Both forms keep the control word at offset 2, so it can be read before the form is known.
  std::memcpy(&control, base + 2, 2);
  parts->control = control;
  if (control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE rel;
    std::memcpy(&rel, base, sizeof rel);
    // Offsets count from the start of the descriptor, and 0 stands for a part that is absent.
    auto at = [&](DWORD off) -> const BYTE* { return off ? base + off : nullptr; };
    parts->owner = reinterpret_cast<const SID*>(at(rel.Owner));
    parts->group = reinterpret_cast<const SID*>(at(rel.Group));
    parts->sacl =
        (control & SE_SACL_PRESENT) ? reinterpret_cast<const ACL*>(at(rel.Sacl)) : nullptr;
    parts->dacl =
        (control & SE_DACL_PRESENT) ? reinterpret_cast<const ACL*>(at(rel.Dacl)) : nullptr;
  } else {
    const auto* abs = static_cast<const SECURITY_DESCRIPTOR*>(sd);
    parts->owner = AsSid(abs->Owner);
    parts->group = AsSid(abs->Group);
    parts->sacl = (control & SE_SACL_PRESENT) ? abs->Sacl : nullptr;
    parts->dacl = (control & SE_DACL_PRESENT) ? abs->Dacl : nullptr;
  }
  if (parts->owner && !SidOk(parts->owner)) return false;
  if (parts->group && !SidOk(parts->group)) return false;
  if (parts->dacl && !ReadAcl(parts->dacl, nullptr)) return false;
  if (parts->sacl && !ReadAcl(parts->sacl, nullptr)) return false;
  return true;
}

// The self-relative form of the given parts.
std::vector<BYTE> BuildSelfRelative(const SdParts& parts) {
  SECURITY_DESCRIPTOR_RELATIVE rel{};
  rel.Revision = SECURITY_DESCRIPTOR_REVISION;
  rel.Control = static_cast<WORD>(parts.control | SE_SELF_RELATIVE);
  std::vector<BYTE> out(sizeof rel);
  // Returns an offset rather than a pointer, because the vector may move its memory when the next
  // part is added.
  auto append = [&](const void* p, size_t n) -> DWORD {
    DWORD off = static_cast<DWORD>(out.size());
    out.insert(out.end(), static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
    return off;
  };
  if (parts.owner) rel.Owner = append(parts.owner, SidLength(parts.owner));
  if (parts.group) rel.Group = append(parts.group, SidLength(parts.group));
  if (parts.sacl) rel.Sacl = append(parts.sacl, parts.sacl->AclSize);
  // Copies AclSize bytes, unused room at the end of the list included.
  if (parts.dacl) rel.Dacl = append(parts.dacl, parts.dacl->AclSize);
  // The header goes in last, when the offsets are known. With a 16-byte owner and no group or
  // SACL, Owner is 20 and Dacl is 36.
  std::memcpy(out.data(), &rel, sizeof rel);
  return out;
}

// The caller owns the block and releases it with LocalFree. On null, LocalAlloc has already set
// the last error.
void* CopyToLocal(const std::vector<BYTE>& bytes) {
  void* p = LocalAlloc(LMEM_FIXED, bytes.size());
  if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

SidBytes CreatorOwnerSid() {
  return SidBytes(SECURITY_CREATOR_SID_AUTHORITY, {SECURITY_CREATOR_OWNER_RID});
}

// What the generic rights mean for files and folders.
constexpr GENERIC_MAPPING kFileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                                          FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
constexpr ACCESS_MASK kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// The list and the owner are only borrowed by parts; BuildSelfRelative copies them before acl goes
// out of scope. No group is set.
std::vector<BYTE> DescriptorOf(const std::vector<Ace>& aces, const SidBytes& owner, WORD control) {
  std::vector<BYTE> acl = BuildAcl(aces);
  SdParts parts;
  parts.control = control;
  parts.owner = AsSid(owner.get());
  parts.dacl = reinterpret_cast<const ACL*>(acl.data());
  return BuildSelfRelative(parts);
}

// The list of a drive root nobody has given one: SYSTEM, Administrators and the machine's user
// with full control, inherited by everything below; owned by Administrators, who set the
// machine up.
std::vector<BYTE> RootDescriptor() {
  // The three entries take 20, 24 and 36 bytes, which makes a list of 88. With the 20-byte header
  // and the 16-byte owner the descriptor is 124 bytes.
  std::vector<Ace> aces;
  for (const SidBytes& sid : {SystemSid(), AdminsSid(), UserSid()}) {
    Ace ace;
    ace.flags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    ace.mask = FILE_ALL_ACCESS;
    ace.sid = sid;
    aces.push_back(std::move(ace));
  }
  return DescriptorOf(aces, AdminsSid(), SE_DACL_PRESENT);
}

// The list a new file or folder (folder) made by owner gets from its folder's descriptor, by
// Windows' inheritance rules: a file takes the object-inherit entries, a folder the
// container-inherit ones (still inheritable unless no-propagate) and the object-inherit ones as
// inherit-only; CREATOR OWNER becomes the owner and generic rights are mapped in the entries
// that apply to the new object, and an entry that both applies and is inherited further is
// split in two. Without anything to inherit the new object gets SYSTEM and its owner with full
// control, as a token's default list gives.
std::vector<BYTE> InheritedDescriptor(const std::vector<BYTE>& parentSd, bool folder,
                                      const SidBytes& owner) {
  SdParts parent;
  std::vector<Ace> from, aces;
  // An unreadable parent, or one without a list, leaves from empty and leads to the default list
  // at the end.
  if (ReadSd(parentSd.data(), &parent) && parent.dacl) ReadAcl(parent.dacl, &from);
  const SidBytes creator = CreatorOwnerSid();
  for (const Ace& a : from) {
    if (!a.raw.empty()) continue;
    const bool oi = a.flags & OBJECT_INHERIT_ACE, ci = a.flags & CONTAINER_INHERIT_ACE,
               np = a.flags & NO_PROPAGATE_INHERIT_ACE;
    bool applies = false, passesOn = false;
    if (!folder) {
      applies = oi;
    } else if (ci) {
      applies = true;
      passesOn = !np;
    } else if (oi) {
      // An object-inherit entry does not apply to the folder itself but has to travel through it
      // to reach files further down.
      passesOn = !np;
    }
    if (!applies && !passesOn) continue;
    const BYTE inheritFlags =
        static_cast<BYTE>(a.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
    // Such an entry changes for the new object, while its original form must reach the objects
    // below. For a folder, CREATOR OWNER with GENERIC_ALL and both inherit flags becomes two
    // entries: the owner with FILE_ALL_ACCESS, then CREATOR OWNER again as inherit-only. An entry
    // with specific rights for Users stays one entry that does both.
    const bool needsMapping = a.sid == creator || (a.mask & kGenericBits);
    if (applies && (needsMapping || !passesOn)) {
      Ace effective = a;
      effective.flags = INHERITED_ACE;
      if (effective.sid == creator) effective.sid = owner;
      MapGenericMask(&effective.mask, &kFileMapping);
      aces.push_back(std::move(effective));
    }
    if (passesOn) {
      Ace onward = a;
      // Built from inheritFlags, so an inherit-only flag on the parent's entry is not copied by
      // itself. It is set anew where this entry does not apply to the folder or the effective copy
      // above already covers it.
      onward.flags = static_cast<BYTE>(inheritFlags | INHERITED_ACE |
                                       (applies && !needsMapping ? 0 : INHERIT_ONLY_ACE));
      aces.push_back(std::move(onward));
    }
  }
  if (aces.empty()) {
    for (const SidBytes& sid : {SystemSid(), owner}) {
      Ace ace;
      ace.mask = FILE_ALL_ACCESS;
      ace.sid = sid;
      aces.push_back(std::move(ace));
    }
    // Leaves SE_DACL_AUTO_INHERITED out. StoreSecurityOf reads that flag to tell a list that was
    // really inherited from this default.
    return DescriptorOf(aces, owner, SE_DACL_PRESENT);
  }
  return DescriptorOf(aces, owner, SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED);
}

// The host folder of the drive a host path lies on: the prefix's drive_c for C:, the host's
// root for Z:.
std::string DriveRootOf(const std::string& host) {
  // The character after the match must be a slash or the end, so that a sibling such as "drive_c2"
  // does not count as part of the drive.
  std::string driveC = PrefixRoot() + "/drive_c";
  if (host.compare(0, driveC.size(), driveC) == 0 &&
      (host.size() == driveC.size() || host[driveC.size()] == '/'))
    return driveC;
  return "/";
}

// The descriptor stored with a host file or folder: 0, ENODATA when none is, else the errno.
int StoredDescriptor(const std::string& host, std::vector<BYTE>* sd) {
  std::string stored;
  int err = detail::GetXattr(host, detail::kSecurityXattr, &stored);
  // A host file system without extended attributes is treated as having nothing stored, so the
  // computed descriptor applies.
  if (err == ENOTSUP) return ENODATA;
  if (err) return err;
  sd->assign(stored.begin(), stored.end());
  SdParts parts;
  // A value that does not parse, or is in absolute form, counts as not stored. Absolute
  // descriptors hold pointers, which mean nothing once written to disk.
  if (ReadSd(sd->data(), &parts) && (parts.control & SE_SELF_RELATIVE)) return 0;
  return ENODATA;
}

// The descriptor of a host file or folder: the one stored with it, else the one it inherits
// from the nearest folder above that has one (or from its drive root's), as if an
// administrator had made everything in between. 0 or a Win32 code.
DWORD LoadFileDescriptor(const std::string& host, bool folder, std::vector<BYTE>* sd) {
  const std::string root = DriveRootOf(host);
  std::vector<std::string> below;  // the objects without a stored list, nearest first
  std::string at = host;
  for (;;) {
    int err = StoredDescriptor(at, sd);
    if (err == 0) break;
    if (err != ENODATA) return detail::ErrnoToWin32(err);
    // The climb ends at the drive's root. Going further would take in host folders that are not
    // part of the drive.
    if (at.size() <= root.size()) {
      *sd = RootDescriptor();
      break;
    }
    below.push_back(at);
    size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  const SidBytes admins = AdminsSid();
  // Runs from the topmost object down to the host itself. For "a/b.txt" with nothing stored, below
  // is b.txt then a, so a gets its list from the root as a folder and b.txt gets its list from a
  // as a file. Only entry 0 may be a file.
  for (size_t i = below.size(); i-- > 0;)
    *sd = InheritedDescriptor(*sd, i == 0 ? folder : true, admins);
  return ERROR_SUCCESS;
}

// Resolves a file object's name to an existing host file.
DWORD ResolveExisting(LPCWSTR name, std::string* host, bool* folder) {
  detail::ResolvedPath resolved;
  DWORD error = 0;
  if (!detail::ResolveWindowsPath(name, &resolved, &error)) return error;
  struct stat st;
  if (::stat(resolved.hostPath.c_str(), &st) != 0) {
    // Tells a missing object from a missing folder: when the parent cannot be found either, the
    // answer is ERROR_PATH_NOT_FOUND, otherwise the code for the object itself.
    if (errno == ENOENT) {
      std::string parent = resolved.hostPath.substr(0, resolved.hostPath.rfind('/'));
      struct stat pst;
      if (!parent.empty() && ::stat(parent.c_str(), &pst) != 0) return ERROR_PATH_NOT_FOUND;
    }
    return detail::ErrnoToWin32(errno);
  }
  *host = resolved.hostPath;
  *folder = S_ISDIR(st.st_mode);
  return ERROR_SUCCESS;
}

struct NamedSid {
  const char16_t* name;
  SidBytes (*make)();
};

SidBytes WorldSid() { return SidBytes(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}); }
SidBytes AuthUsersSid() {
  return SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
}

// Trustee names and SDDL aliases the layer knows.
bool SidOfName(std::u16string_view name, SidBytes* sid) {
  static const NamedSid kNames[] = {
      {u"Everyone", WorldSid},
      {u"WD", WorldSid},
      {u"SYSTEM", SystemSid},
      {u"SY", SystemSid},
      {u"Administrators", AdminsSid},
      {u"BA", AdminsSid},
      {u"Users", UsersSid},
      {u"BU", UsersSid},
      {u"Authenticated Users", AuthUsersSid},
      {u"AU", AuthUsersSid},
      {u"CURRENT_USER", UserSid},
  };
  // Names are compared without regard to case and come before the user's own name below, so a user
  // called "Users" would still resolve to the group.
  for (const auto& n : kNames) {
    if (EqualsNoCase(name, n.name)) {
      *sid = n.make();
      return true;
    }
  }
  if (EqualsNoCase(name, Utf8ToUtf16(Facts().userName))) {
    *sid = UserSid();
    return true;
  }
  return false;
}

// Writes the authority in decimal when its two top bytes are zero, as in S-1-5-18, and otherwise
// as 12 hex digits. ConvertStringSidToSidW reads both forms back.
std::string SidText(const SID* sid) {
  std::string out = "S-" + std::to_string(sid->Revision) + "-";
  const BYTE* a = sid->IdentifierAuthority.Value;
  if (a[0] || a[1]) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    out += buf;
  } else {
    // The authority's bytes are stored highest first, unlike the sub-authorities, which are in
    // host order. Bytes 0 0 0 0 0 5 therefore give 5.
    uint32_t v = (uint32_t(a[2]) << 24) | (uint32_t(a[3]) << 16) | (uint32_t(a[4]) << 8) | a[5];
    out += std::to_string(v);
  }
  for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) {
    DWORD sub;
    std::memcpy(&sub, reinterpret_cast<const BYTE*>(sid) + 8 + 4 * i, 4);
    out += "-" + std::to_string(sub);
  }
  return out;
}

// Joins the SDDL flag codes without separators: object-inherit, container-inherit and inherited
// together give "OICIID".
std::string AceFlagsText(BYTE flags) {
  std::string out;
  if (flags & OBJECT_INHERIT_ACE) out += "OI";
  if (flags & CONTAINER_INHERIT_ACE) out += "CI";
  if (flags & NO_PROPAGATE_INHERIT_ACE) out += "NP";
  if (flags & INHERIT_ONLY_ACE) out += "IO";
  if (flags & INHERITED_ACE) out += "ID";
  return out;
}

// Full control for SYSTEM, inherited by files and folders, reads "(A;OICI;0x1f01ff;;;S-1-5-18)".
// SIDs are written out in numbers, not as aliases. Entries of other types show their type number
// and flags.
std::string AclEntriesText(const ACL* acl) {
  std::vector<Ace> aces;
  if (!ReadAcl(acl, &aces)) return "<invalid>";
  std::string out;
  for (const auto& ace : aces) {
    if (!ace.raw.empty()) {
      out += "(" + std::to_string(ace.type) + ";" + AceFlagsText(ace.flags) + ";;;;)";
      continue;
    }
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%x", ace.mask);
    out += "(";
    out += ace.type == ACCESS_DENIED_ACE_TYPE ? "D" : "A";
    out += ";" + AceFlagsText(ace.flags) + ";" + mask + ";;;" + SidText(AsSid(ace.sid.get())) + ")";
  }
  return out;
}

// The SIDs the access check matches entries against. Administrators is there only for an elevated
// user, so neither a grant nor a denial for that group touches a standard one.
std::vector<SidBytes> UserSids() {
  std::vector<SidBytes> sids = {UserSid(),
                                WorldSid(),
                                SidBytes(SECURITY_LOCAL_SID_AUTHORITY, {0}),
                                SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID}),
                                AuthUsersSid(),
                                UsersSid()};
  if (Facts().elevated) sids.push_back(AdminsSid());
  return sids;
}

}  // namespace

// Allocates at least one byte, because malloc(0) may return null and would look like a failure.
// LMEM_ZEROINIT is the one flag that has an effect.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p =
      (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

// Uses the first count sub-authorities and ignores the rest. The SID is allocated for the caller,
// who gives it back with FreeSid.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  if (!authority || !sid || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  auto* p = static_cast<BYTE*>(std::calloc(8 + 4 * count, 1));
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  SID* s = reinterpret_cast<SID*>(p);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = count;
  s->IdentifierAuthority = *authority;
  std::memcpy(p + 8, subs, 4 * count);
  *sid = p;
  return TRUE;
}

void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// The unnamed domain argument is ignored. On entry size holds the room at sid; on success or
// ERROR_INSUFFICIENT_BUFFER it holds the length needed, so a call with a null sid is the way to
// ask for it.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* size) {
  SidBytes made;
  switch (type) {
    case WinNullSid:
      made = SidBytes(SECURITY_NULL_SID_AUTHORITY, {SECURITY_NULL_RID});
      break;
    case WinWorldSid:
      made = WorldSid();
      break;
    case WinLocalSid:
      made = SidBytes(SECURITY_LOCAL_SID_AUTHORITY, {0});
      break;
    case WinCreatorOwnerSid:
      made = SidBytes(SECURITY_CREATOR_SID_AUTHORITY, {SECURITY_CREATOR_OWNER_RID});
      break;
    case WinInteractiveSid:
      made = SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID});
      break;
    case WinAuthenticatedUserSid:
      made = AuthUsersSid();
      break;
    case WinLocalSystemSid:
      made = SystemSid();
      break;
    case WinBuiltinAdministratorsSid:
      made = AdminsSid();
      break;
    case WinBuiltinUsersSid:
      made = UsersSid();
      break;
    case WinBuiltinGuestsSid:
      made =
          SidBytes(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS});
      break;
    case WinBuiltinPowerUsersSid:
      made = SidBytes(SECURITY_NT_AUTHORITY,
                      {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_POWER_USERS});
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!sid || *size < made.bytes.size()) {
    *size = static_cast<DWORD>(made.bytes.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, made.bytes.data(), made.bytes.size());
  *size = static_cast<DWORD>(made.bytes.size());
  return TRUE;
}

BOOL IsValidSid(PSID sid) { return SidOk(sid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID sid) { return SidOk(sid) ? SidLength(AsSid(sid)) : 0; }

BOOL EqualSid(PSID a, PSID b) {
  if (!SidOk(a) || !SidOk(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Clears the last error so that a FALSE for two valid but different SIDs can be told from one
  // for an invalid SID.
  SetLastError(ERROR_SUCCESS);
  DWORD n = SidLength(AsSid(a));
  return n == SidLength(AsSid(b)) && std::memcmp(a, b, n) == 0 ? TRUE : FALSE;
}

BOOL CopySid(DWORD destLength, PSID dest, PSID src) {
  if (!SidOk(src)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD n = SidLength(AsSid(src));
  if (!dest || destLength < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove allows source and destination to overlap.
  std::memmove(dest, src, n);
  return TRUE;
}

// The text is allocated with LocalAlloc and belongs to the caller. When the allocation fails, the
// last error is already set and text is left alone.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!text || !SidOk(sid)) {
    SetLastError(!text ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
    return FALSE;
  }
  std::u16string s = Utf8ToUtf16(SidText(AsSid(sid)));
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR)));
  if (!out) return FALSE;
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  *text = out;
  return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (!text || !sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string_view view(text, WStrLen(text));
  SidBytes made;
  // Only two-character texts are looked up as names, such as BA for Administrators. A longer name
  // like "Everyone" must be given in its S- form.
  if (view.size() != 2 || !SidOfName(view, &made)) {
    std::string s = Utf16ToUtf8(view);
    if (s.size() < 4 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    std::vector<uint64_t> fields;
    size_t i = 2;
    // The loop includes the position just past the end, so a trailing dash yields an empty last
    // field and is refused: "S-1-5-" fails.
    while (i <= s.size()) {
      size_t j = s.find('-', i);
      if (j == std::string::npos) j = s.size();
      std::string f = s.substr(i, j - i);
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(f.c_str(), &end, 0);
      // errno was cleared because strtoull reports overflow through it. Field 1, the authority,
      // may have 48 bits, the others 32. A sign is refused explicitly since strtoull accepts one.
      if (f.empty() || *end || errno || (fields.size() != 1 && v > 0xFFFFFFFFull) ||
          v > 0xFFFFFFFFFFFFull || f[0] == '-' || f[0] == '+') {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
      }
      fields.push_back(v);
      i = j + 1;
    }
    // Needs the revision, which must be 1, and the authority; sub-authorities may be absent.
    // S-1-5-18 gives the fields 1, 5 and 18, so count is 1 and the SID has 12 bytes.
    if (fields.size() < 2 || fields[0] != 1 || fields.size() - 2 > SID_MAX_SUB_AUTHORITIES) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    size_t count = fields.size() - 2;
    made.bytes.assign(8 + 4 * count, 0);
    made.bytes[0] = SID_REVISION;
    made.bytes[1] = static_cast<BYTE>(count);
    // Spreads the authority over bytes 2 to 7, highest first: 5 ends up in byte 7.
    for (int k = 0; k < 6; ++k) made.bytes[2 + k] = static_cast<BYTE>(fields[1] >> (8 * (5 - k)));
    for (size_t k = 0; k < count; ++k) {
      DWORD sub = static_cast<DWORD>(fields[2 + k]);
      std::memcpy(made.bytes.data() + 8 + 4 * k, &sub, 4);
    }
  }
  *sid = CopyToLocal(made.bytes);
  return *sid ? TRUE : FALSE;
}

// The SID is made once and kept until the process ends, so the pointer stays valid. Callers must
// neither free nor change it.
PSID CurrentUserSid() {
  static const SidBytes* sid = new SidBytes(UserSid());
  return sid->get();
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (length < sizeof(ACL)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // AclSize has 16 bits, and 0xFFFC is the largest multiple of 4 that fits.
  if (length > 0xFFFC || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Rounds down to a multiple of 4, so a buffer of 30 bytes becomes a list of 28 and the last two
  // bytes stay unused.
  length &= ~3u;
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->Sbz1 = 0;
  acl->AclSize = static_cast<WORD>(length);
  acl->AceCount = 0;
  acl->Sbz2 = 0;
  return TRUE;
}

BOOL IsValidAcl(PACL acl) { return ReadAcl(acl, nullptr) ? TRUE : FALSE; }

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// Hands out a pointer into the list itself, not a copy, so writing through it changes the list.
// ReadAcl runs before AceCount is looked at, which also covers a null list.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!ace || !ReadAcl(acl, nullptr) || index >= acl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  size_t offset = sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, base + offset, sizeof header);
    offset += header.AceSize;
  }
  *ace = base + offset;
  return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID info, DWORD length, ACL_INFORMATION_CLASS infoClass) {
  if (!info || !ReadAcl(acl, nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (infoClass == AclRevisionInformation) {
    if (length < sizeof(ACL_REVISION_INFORMATION)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    static_cast<ACL_REVISION_INFORMATION*>(info)->AclRevision = acl->AclRevision;
    return TRUE;
  }
  if (infoClass == AclSizeInformation) {
    if (length < sizeof(ACL_SIZE_INFORMATION)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* out = static_cast<ACL_SIZE_INFORMATION*>(info);
    // Free space is AclSize minus this: a new 64-byte list with one entry for SYSTEM has 28 bytes
    // in use and 36 free.
    DWORD used = static_cast<DWORD>(AclBytesInUse(acl));
    out->AceCount = acl->AceCount;
    out->AclBytesInUse = used;
    out->AclBytesFree = acl->AclSize - used;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Answers with a code and does not report through the last error. It works on a copy of the old
// list, so an entry that is refused halfway leaves both oldAcl and *newAcl untouched.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL oldAcl, PACL* newAcl) {
  if (!newAcl || (count && !entries)) return ERROR_INVALID_PARAMETER;
  std::vector<Ace> aces;
  if (oldAcl && !ReadAcl(oldAcl, &aces)) return ERROR_INVALID_ACL;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    SidBytes sid;
    if (e.Trustee.TrusteeForm == TRUSTEE_IS_SID) {
      if (!SidOk(e.Trustee.ptstrName)) return ERROR_INVALID_SID;
      sid = SidBytes(e.Trustee.ptstrName);
    } else if (e.Trustee.TrusteeForm == TRUSTEE_IS_NAME) {
      if (!e.Trustee.ptstrName) return ERROR_INVALID_PARAMETER;
      if (!SidOfName(std::u16string_view(e.Trustee.ptstrName, WStrLen(e.Trustee.ptstrName)), &sid))
        return ERROR_NONE_MAPPED;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    BYTE flags =
        static_cast<BYTE>(e.grfInheritance & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE |
                                              NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE));
    // Inherited entries are left out, so SET_ACCESS and REVOKE_ACCESS do not remove what came from
    // a folder above.
    auto isExplicitOf = [&](const Ace& a) {
      return a.raw.empty() && !(a.flags & INHERITED_ACE) && a.sid == sid;
    };
    auto add = [&](BYTE type) {
      for (auto& a : aces) {
        // An entry with the same SID, type and inheritance has the rights added to its mask rather
        // than being listed twice.
        if (isExplicitOf(a) && a.type == type && a.flags == flags) {
          a.mask |= e.grfAccessPermissions;
          return;
        }
      }
      Ace ace;
      ace.type = type;
      ace.flags = flags;
      ace.mask = e.grfAccessPermissions;
      ace.sid = sid;
      // Denied entries go before allowed ones, explicit entries before inherited ones.
      auto pos = std::find_if(aces.begin(), aces.end(), [&](const Ace& a) {
        // With a denied, an allowed and an inherited entry in the list, a new denial goes to
        // second place and a new grant to third. This order lets a denial decide before a grant,
        // as Granted stops at the first entry that names a right.
        if (a.flags & INHERITED_ACE) return true;
        return type == ACCESS_DENIED_ACE_TYPE && a.type != ACCESS_DENIED_ACE_TYPE;
      });
      aces.insert(pos, std::move(ace));
    };
    switch (e.grfAccessMode) {
      case NOT_USED_ACCESS:
        break;
      case GRANT_ACCESS:
        add(ACCESS_ALLOWED_ACE_TYPE);
        break;
      case SET_ACCESS:
        // Drops denials of this SID as well as grants, so that afterwards exactly the new rights
        // apply. GRANT_ACCESS, in contrast, leaves existing denials in force.
        aces.erase(std::remove_if(aces.begin(), aces.end(), isExplicitOf), aces.end());
        add(ACCESS_ALLOWED_ACE_TYPE);
        break;
      case DENY_ACCESS:
        add(ACCESS_DENIED_ACE_TYPE);
        break;
      case REVOKE_ACCESS:
        aces.erase(std::remove_if(aces.begin(), aces.end(), isExplicitOf), aces.end());
        break;
      default:
        return ERROR_INVALID_PARAMETER;  // audit entries belong to a SACL
    }
  }
  // When the last entry was revoked this is an empty list of 8 bytes, which grants nothing; it
  // does not become a null list, which would grant everything.
  std::vector<BYTE> block = BuildAcl(aces);
  if (block.size() > 0xFFFC) return ERROR_ALLOTTED_SPACE_EXCEEDED;
  *newAcl = static_cast<PACL>(CopyToLocal(block));
  return *newAcl ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // Starts in absolute form with empty control bits, so there is no owner and no list until the
  // setters below are called.
  auto* s = static_cast<SECURITY_DESCRIPTOR*>(sd);
  *s = SECURITY_DESCRIPTOR{};
  s->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  SdParts parts;
  return ReadSd(sd, &parts) ? TRUE : FALSE;
}

namespace {
// The setters store pointers, which only the absolute form can hold, so a self-relative descriptor
// is refused.
SECURITY_DESCRIPTOR* AbsoluteOrFail(PSECURITY_DESCRIPTOR sd) {
  auto* s = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (!s || s->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  if (s->Control & SE_SELF_RELATIVE) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return s;
}
}  // namespace

// Stores the pointer and does not copy the list, so dacl must live as long as the descriptor is
// used. Present with a null dacl means full access for everyone.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  SECURITY_DESCRIPTOR* s = AbsoluteOrFail(sd);
  if (!s) return FALSE;
  if (present && dacl && !ReadAcl(dacl, nullptr)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  // Both bits are cleared first, so a defaulted mark from an earlier call does not survive.
  s->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    s->Control |= SE_DACL_PRESENT;
    if (defaulted) s->Control |= SE_DACL_DEFAULTED;
    s->Dacl = dacl;
  } else {
    s->Dacl = nullptr;
  }
  return TRUE;
}

// The list returned lies inside the descriptor or is the one it points to; the caller must not
// free it separately.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl,
                               BOOL* defaulted) {
  SdParts parts;
  if (!present || !dacl || !defaulted || !ReadSd(sd, &parts)) {
    SetLastError(!present || !dacl || !defaulted ? ERROR_INVALID_PARAMETER
                                                 : ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *present = (parts.control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *dacl = const_cast<PACL>(parts.dacl);
  *defaulted = (parts.control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  SECURITY_DESCRIPTOR* s = AbsoluteOrFail(sd);
  if (!s) return FALSE;
  if (owner && !SidOk(owner)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // A null owner is accepted and removes the one set before. As with the list, only the pointer is
  // kept.
  s->Owner = owner;
  s->Control &= static_cast<WORD>(~SE_OWNER_DEFAULTED);
  if (defaulted) s->Control |= SE_OWNER_DEFAULTED;
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted) {
  SdParts parts;
  if (!owner || !defaulted || !ReadSd(sd, &parts)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *owner = const_cast<SID*>(parts.owner);
  *defaulted = (parts.control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision) {
  SdParts parts;
  if (!control || !revision || !ReadSd(sd, &parts)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  *control = parts.control;
  *revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

// Answers the size of the self-relative form, for an absolute descriptor too, by building it. An
// invalid descriptor gives 0.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  SdParts parts;
  if (!ReadSd(sd, &parts)) return 0;
  return static_cast<DWORD>(BuildSelfRelative(parts).size());
}

// Works as a pair of calls: the first, with a null target or too little room, puts the size needed
// into length, and the second copies.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absoluteSd, PSECURITY_DESCRIPTOR selfRelativeSd,
                        DWORD* length) {
  SdParts parts;
  if (!length || !ReadSd(absoluteSd, &parts) || (parts.control & SE_SELF_RELATIVE)) {
    SetLastError(!length ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  std::vector<BYTE> bytes = BuildSelfRelative(parts);
  if (!selfRelativeSd || *length < bytes.size()) {
    *length = static_cast<DWORD>(bytes.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(selfRelativeSd, bytes.data(), bytes.size());
  *length = static_cast<DWORD>(bytes.size());
  return TRUE;
}

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* sd) {
  if (!name || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  // The part pointers lead into the block returned through sd. Without sd the caller would have
  // nothing to free them by.
  if (!sd && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;
  if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  std::string host;
  bool folder = false;
  if (DWORD error = ResolveExisting(name, &host, &folder)) return error;
  ACCESS_MASK wantedRights =
      (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
          ? READ_CONTROL
          : 0;
  // Reading any of the three parts needs READ_CONTROL. When none is asked for, the wanted rights
  // are 0 and the check passes.
  if (DWORD denied = detail::CheckObjectAccess(host, folder, wantedRights)) return denied;
  std::vector<BYTE> stored;
  if (DWORD error = LoadFileDescriptor(host, folder, &stored)) return error;
  SdParts all;
  ReadSd(stored.data(), &all);
  // Copies just the parts asked for, and leaves the list's control bits clear when the list is not
  // among them.
  SdParts wanted;
  if (info & OWNER_SECURITY_INFORMATION) wanted.owner = all.owner;
  if (info & GROUP_SECURITY_INFORMATION) wanted.group = all.group;
  if (info & DACL_SECURITY_INFORMATION) {
    wanted.control = all.control & (SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED |
                                    SE_DACL_AUTO_INHERITED);
    wanted.dacl = all.dacl;
  }
  std::vector<BYTE> bytes = BuildSelfRelative(wanted);
  void* block = CopyToLocal(bytes);
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  // Reads the copied block again so that the pointers handed out lead into it and not into stored,
  // which ends with this function.
  SdParts out;
  ReadSd(block, &out);
  if (owner) *owner = const_cast<SID*>(out.owner);
  if (group) *group = const_cast<SID*>(out.group);
  if (dacl) *dacl = const_cast<PACL>(out.dacl);
  if (sacl) *sacl = nullptr;
  if (sd) {
    *sd = block;
  } else {
    LocalFree(block);
  }
  return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                            PSID group, PACL dacl, PACL sacl) {
  if (!name || type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
  if ((info & OWNER_SECURITY_INFORMATION) && !SidOk(owner)) return ERROR_INVALID_OWNER;
  if ((info & GROUP_SECURITY_INFORMATION) && !SidOk(group)) return ERROR_INVALID_PRIMARY_GROUP;
  if ((info & DACL_SECURITY_INFORMATION) && dacl && !ReadAcl(dacl, nullptr))
    return ERROR_INVALID_ACL;
  std::string host;
  bool folder = false;
  if (DWORD error = ResolveExisting(name, &host, &folder)) return error;
  // The injected fault comes after the name is resolved and before anything is stored, so a forced
  // failure leaves the file's descriptor unchanged.
  if (DWORD fault = detail::CheckFault(FileOp::kSetSecurity, name)) return fault;
  // Changing the list and changing owner or group need different rights; a call that does both
  // must hold both.
  ACCESS_MASK rights =
      ((info & DACL_SECURITY_INFORMATION) ? WRITE_DAC : 0) |
      ((info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) ? WRITE_OWNER : 0);
  if (DWORD denied = detail::CheckObjectAccess(host, folder, rights)) return denied;
  // Starts from the descriptor in effect, even if it is inherited, so the parts not named in info
  // keep their present values when the result is stored. Objects below without a descriptor of
  // their own follow the new list at their next load.
  std::vector<BYTE> stored;
  if (DWORD error = LoadFileDescriptor(host, folder, &stored)) return error;
  SdParts parts;
  ReadSd(stored.data(), &parts);
  parts.control &= static_cast<WORD>(~SE_SELF_RELATIVE);
  if (info & OWNER_SECURITY_INFORMATION) parts.owner = AsSid(owner);
  if (info & GROUP_SECURITY_INFORMATION) parts.group = AsSid(group);
  if (info & DACL_SECURITY_INFORMATION) {
    // A null dacl is stored as a list that is present but null, which allows everything.
    parts.dacl = dacl;
    parts.control |= SE_DACL_PRESENT;
    parts.control &= static_cast<WORD>(~SE_DACL_DEFAULTED);
    if (info & PROTECTED_DACL_SECURITY_INFORMATION) parts.control |= SE_DACL_PROTECTED;
    // Comes second, so when both flags are given the list ends up unprotected.
    if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) {
      parts.control &= static_cast<WORD>(~SE_DACL_PROTECTED);
    }
  }
  std::vector<BYTE> bytes = BuildSelfRelative(parts);
  int err = detail::SetXattr(host, detail::kSecurityXattr, std::string(bytes.begin(), bytes.end()));
  if (err == ENOTSUP) return ERROR_EAS_NOT_SUPPORTED;
  return detail::ErrnoToWin32(err);
}

namespace {

// Whether the list of descriptor parts grants every right of desired (generic rights mapped
// with mapping) to a token of the given SIDs, as Windows' access check decides it: the owner
// holds READ_CONTROL and WRITE_DAC whatever the list says, then the entries that apply to the
// object are taken in order and the first one that names a right, denying or allowing it,
// decides that right. No list or a null list allows everything, an empty one nothing.
bool Granted(const SdParts& parts, ACCESS_MASK desired, const GENERIC_MAPPING* mapping,
             const std::vector<SidBytes>& token) {
  if (!(parts.control & SE_DACL_PRESENT) || !parts.dacl) return true;
  MapGenericMask(&desired, mapping);
  // Holds the rights no entry has decided yet. With 0x3 wanted, an entry that allows 0x1 leaves
  // 0x2; a later denial of 0x1 no longer matters, but one of 0x2 refuses the request.
  ACCESS_MASK remaining = desired;
  if (parts.owner) {
    SidBytes owner(parts.owner);
    if (std::find(token.begin(), token.end(), owner) != token.end())
      remaining &= ~(READ_CONTROL | WRITE_DAC);
  }
  if (remaining == 0) return true;
  std::vector<Ace> aces;
  if (!ReadAcl(parts.dacl, &aces)) return false;
  for (const auto& ace : aces) {
    // Inherit-only entries are meant for objects below, and entries of other types decide nothing
    // here.
    if (!ace.raw.empty() || (ace.flags & INHERIT_ONLY_ACE)) continue;
    if (std::find(token.begin(), token.end(), ace.sid) == token.end()) continue;
    DWORD mask = ace.mask;
    MapGenericMask(&mask, mapping);
    if (ace.type == ACCESS_DENIED_ACE_TYPE) {
      if (mask & remaining) return false;
    } else if (ace.type == ACCESS_ALLOWED_ACE_TYPE) {
      remaining &= ~mask;
      if (!remaining) return true;
    }
  }
  // Some right was named by no entry, which counts as refused. An empty list ends here too.
  return false;
}

// Who owns what this process makes: an elevated user's objects belong to Administrators, a
// standard user's to the user.
SidBytes CreatorSid() { return Facts().elevated ? AdminsSid() : UserSid(); }

// The parent of "/a" is "/", and so is the answer for a path without a slash.
std::string ParentHost(const std::string& host) {
  size_t slash = host.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
}

}  // namespace

namespace detail {

// Gives a newly made object the descriptor from the caller's security attributes. Without one, or
// with one that has no list, the object gets what creation gives by default. The object must
// already exist, because stat tells whether it is a folder.
DWORD StoreSecurityOf(const std::string& hostPath, const SECURITY_ATTRIBUTES* security) {
  if (!security || !security->lpSecurityDescriptor) return StoreCreatedDescriptor(hostPath);
  SdParts given;
  if (!ReadSd(security->lpSecurityDescriptor, &given)) return ERROR_INVALID_SECURITY_DESCR;
  if (!(given.control & SE_DACL_PRESENT)) return StoreCreatedDescriptor(hostPath);
  struct stat st;
  if (::stat(hostPath.c_str(), &st) != 0) return ErrnoToWin32(errno);
  const SidBytes creator = given.owner ? SidBytes(given.owner) : CreatorSid();
  SdParts parts;
  parts.control = static_cast<WORD>(SE_DACL_PRESENT | (given.control & SE_DACL_PROTECTED));
  parts.owner = AsSid(creator.get());
  parts.dacl = given.dacl;
  // A list that is not protected also takes what the folder passes on, after its own entries.
  std::vector<BYTE> merged;
  if (given.dacl && !(given.control & SE_DACL_PROTECTED)) {
    std::vector<BYTE> parentSd;
    std::vector<Ace> aces, inherited;
    if (LoadFileDescriptor(ParentHost(hostPath), true, &parentSd) == ERROR_SUCCESS &&
        ReadAcl(given.dacl, &aces)) {
      std::vector<BYTE> child = InheritedDescriptor(parentSd, S_ISDIR(st.st_mode), creator);
      SdParts childParts;
      ReadSd(child.data(), &childParts);
      // Without this flag the child's list is the default for SYSTEM and owner, which must not be
      // mixed into the caller's own list.
      if (childParts.control & SE_DACL_AUTO_INHERITED) {
        ReadAcl(childParts.dacl, &inherited);
        aces.insert(aces.end(), inherited.begin(), inherited.end());
        parts.control |= SE_DACL_AUTO_INHERITED;
      }
      merged = BuildAcl(aces);
      // parts now points into merged, which is declared outside this block so that it still exists
      // when the descriptor is built.
      parts.dacl = reinterpret_cast<const ACL*>(merged.data());
    }
  }
  std::vector<BYTE> bytes = BuildSelfRelative(parts);
  int err = SetXattr(hostPath, kSecurityXattr, std::string(bytes.begin(), bytes.end()));
  // The caller asked for this list, so a file system that cannot store it is an error.
  // StoreCreatedDescriptor lets the same case pass.
  return err == ENOTSUP ? ERROR_EAS_NOT_SUPPORTED : ErrnoToWin32(err);
}

bool AccessChecked() { return !Facts().elevated; }

// Elevated users skip the list entirely, as does a request for no rights.
DWORD CheckObjectAccess(const std::string& hostPath, bool folder, ACCESS_MASK desired) {
  if (desired == 0 || !AccessChecked()) return ERROR_SUCCESS;
  std::vector<BYTE> sd;
  // What cannot be read is left to the operation itself to report.
  if (LoadFileDescriptor(hostPath, folder, &sd) != ERROR_SUCCESS) return ERROR_SUCCESS;
  SdParts parts;
  if (!ReadSd(sd.data(), &parts)) return ERROR_ACCESS_DENIED;
  return Granted(parts, desired, &kFileMapping, UserSids()) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD StoreCreatedDescriptor(const std::string& hostPath) {
  // What an elevated user makes is owned by Administrators and inherits its folder's list: the
  // descriptor a file without a stored one has.
  if (!AccessChecked()) return ERROR_SUCCESS;
  struct stat st;
  if (::stat(hostPath.c_str(), &st) != 0) return ErrnoToWin32(errno);
  std::vector<BYTE> parentSd;
  if (DWORD error = LoadFileDescriptor(ParentHost(hostPath), true, &parentSd)) return error;
  std::vector<BYTE> bytes = InheritedDescriptor(parentSd, S_ISDIR(st.st_mode), UserSid());
  int err = SetXattr(hostPath, kSecurityXattr, std::string(bytes.begin(), bytes.end()));
  // When nothing can be stored, the object is simply treated as having no descriptor, and loading
  // computes an inherited one.
  return err == ENOTSUP || err == 0 ? ERROR_SUCCESS : ErrnoToWin32(err);
}

// Writes the list an object has through inheritance into the object itself, so that later changes
// to the folders above no longer alter it. An object with a stored descriptor keeps it.
DWORD KeepInheritedList(const std::string& hostPath, bool folder) {
  std::vector<BYTE> sd;
  int err = StoredDescriptor(hostPath, &sd);
  if (err != ENODATA) return ErrnoToWin32(err);
  if (DWORD error = LoadFileDescriptor(hostPath, folder, &sd)) return error;
  err = SetXattr(hostPath, kSecurityXattr, std::string(sd.begin(), sd.end()));
  return err == ENOTSUP ? ERROR_SUCCESS : ErrnoToWin32(err);
}

// Stores the entries in the order given, without sorting, so denials that should win must come
// first in the list. With onlyWhenUnset a folder that already has a readable descriptor is left
// alone.
DWORD SetFolderList(const std::string& hostPath, const std::vector<ListEntry>& entries,
                    const char* ownerSid, bool onlyWhenUnset) {
  std::vector<BYTE> existing;
  if (onlyWhenUnset && StoredDescriptor(hostPath, &existing) == 0) return ERROR_SUCCESS;
  std::vector<Ace> aces;
  for (const ListEntry& e : entries) {
    Ace ace;
    ace.type = e.deny ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE;
    ace.flags = e.flags;
    ace.mask = e.mask;
    PSID sid = nullptr;
    std::u16string text = Utf8ToUtf16(e.sid);
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return ERROR_INVALID_SID;
    ace.sid = SidBytes(sid);
    // SidBytes has copied the SID by now, so the block from ConvertStringSidToSidW can go.
    LocalFree(sid);
    aces.push_back(std::move(ace));
  }
  PSID owner = nullptr;
  std::u16string ownerText = Utf8ToUtf16(ownerSid);
  if (!ConvertStringSidToSidW(ownerText.c_str(), &owner)) return ERROR_INVALID_SID;
  std::vector<BYTE> bytes =
      DescriptorOf(aces, SidBytes(owner), SE_DACL_PRESENT | SE_DACL_PROTECTED);
  LocalFree(owner);
  int err = SetXattr(hostPath, kSecurityXattr, std::string(bytes.begin(), bytes.end()));
  return err == ENOTSUP ? ERROR_EAS_NOT_SUPPORTED : ErrnoToWin32(err);
}

}  // namespace detail

// Adds the specific rights and then clears the generic bits. With the file mapping, GENERIC_READ
// and GENERIC_WRITE become 0x120089 | 0x120116 = 0x12019f. A mask without generic bits stays as it
// is.
void MapGenericMask(DWORD* mask, const GENERIC_MAPPING* mapping) {
  if (!mask || !mapping) return;
  DWORD m = *mask;
  if (m & GENERIC_READ) m |= mapping->GenericRead;
  if (m & GENERIC_WRITE) m |= mapping->GenericWrite;
  if (m & GENERIC_EXECUTE) m |= mapping->GenericExecute;
  if (m & GENERIC_ALL) m |= mapping->GenericAll;
  *mask = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// A null descriptor allows everything, an unreadable one nothing. Unlike CheckObjectAccess it also
// consults the list for an elevated user, whose SIDs then include Administrators.
bool AccessCheckForUser(const void* sd, ACCESS_MASK desired, const GENERIC_MAPPING* mapping) {
  if (!sd) return true;
  SdParts parts;
  if (!ReadSd(sd, &parts)) return false;
  return Granted(parts, desired, mapping, UserSids());
}

std::string DescribeAcl(const ACL* acl) {
  // A null list is shown by a word of its own, because an empty list, which means the opposite,
  // gives an empty text.
  if (!acl) return "NO_ACCESS_CONTROL";
  return AclEntriesText(acl);
}

// Writes the parts one after another without separators, so a drive root's default begins
// "O:S-1-5-32-544D:(A;OICI;". A part that is absent leaves no trace, and a SACL is not shown.
std::string DescribeSecurityDescriptor(const void* sd) {
  SdParts parts;
  if (!ReadSd(sd, &parts)) return "<invalid>";
  std::string out;
  if (parts.owner) out += "O:" + SidText(parts.owner);
  if (parts.group) out += "G:" + SidText(parts.group);
  if (parts.control & SE_DACL_PRESENT) {
    out += "D:";
    if (!parts.dacl) {
      out += "NO_ACCESS_CONTROL";
    } else {
      if (parts.control & SE_DACL_PROTECTED) out += "P";
      if (parts.control & SE_DACL_AUTO_INHERITED) out += "AI";
      out += AclEntriesText(parts.dacl);
    }
  }
  return out;
}

}  // namespace win
