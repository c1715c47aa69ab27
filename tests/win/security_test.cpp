#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drive_fixture.h"
#include "win/emu/security.h"
#include "win/file.h"
#include "win/text.h"

namespace {

using namespace win;

std::string SidString(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "<bad>";
  std::string out = Utf16ToUtf8(text);
  LocalFree(text);
  return out;
}

// An ACL block of the given size, initialised empty.
std::vector<BYTE> EmptyAcl(DWORD size) {
  std::vector<BYTE> block(size);
  EXPECT_TRUE(InitializeAcl(reinterpret_cast<PACL>(block.data()), size, ACL_REVISION));
  return block;
}

TEST(SecurityTest, SidsHaveWindowsLayoutAndText) {
  PSID users = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users));
  const BYTE expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 0x02, 0, 0};
  ASSERT_EQ(GetLengthSid(users), sizeof expected);
  EXPECT_EQ(std::memcmp(users, expected, sizeof expected), 0);
  EXPECT_EQ(SidString(users), "S-1-5-32-545");

  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = 4;
  EXPECT_FALSE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, known, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 16u);
  size = sizeof known;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, known, &size));
  EXPECT_TRUE(EqualSid(users, known));
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, known, &size));
  EXPECT_FALSE(EqualSid(users, known));
  EXPECT_EQ(SidString(known), "S-1-1-0");

  struct Case {
    const char16_t* text;
    const char* canonical;  // null: refused
  } cases[] = {
      {u"S-1-5-18", "S-1-5-18"},
      {u"s-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000"},
      {u"BU", "S-1-5-32-545"},
      {u"SY", "S-1-5-18"},
      {u"S-1-0x000000000005-32", "S-1-5-32"},
      {u"S-1-4294967296-1", "S-1-0x000100000000-1"},
      {u"S-1-5-4294967296", nullptr},  // a sub-authority is 32 bits
      {u"S-2-5-18", nullptr},
      {u"S-1", nullptr},
      {u"S-1-5-x", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    bool ok = ConvertStringSidToSidW(c.text, &sid);
    EXPECT_EQ(ok, c.canonical != nullptr) << Utf16ToUtf8(c.text);
    if (ok) {
      EXPECT_TRUE(IsValidSid(sid));
      EXPECT_EQ(SidString(sid), c.canonical) << Utf16ToUtf8(c.text);
      LocalFree(sid);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << Utf16ToUtf8(c.text);
    }
  }
  FreeSid(users);
}

TEST(SecurityTest, AclIsOneBlockOfEntries) {
  PSID users = nullptr, world = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, 32, 545, 0, 0, 0, 0, 0, 0, &users));
  ASSERT_TRUE(
      AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &world));
  // Header 8 + Users entry (8 + 16) + Everyone entry (8 + 12) = 52 bytes exactly.
  std::vector<BYTE> block = EmptyAcl(52);
  auto* acl = reinterpret_cast<PACL>(block.data());
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x001200A9, users));
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                    GENERIC_ALL, world));
  EXPECT_FALSE(AddAccessDeniedAce(acl, ACL_REVISION, DELETE, world));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);

  EXPECT_EQ(acl->AceCount, 2);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(acl, &size, sizeof size, AclSizeInformation));
  EXPECT_EQ(size.AceCount, 2u);
  EXPECT_EQ(size.AclBytesInUse, 52u);
  EXPECT_EQ(size.AclBytesFree, 0u);
  void* p = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &p));
  EXPECT_EQ(static_cast<BYTE*>(p), block.data() + 8);
  auto* first = static_cast<ACCESS_ALLOWED_ACE*>(p);
  EXPECT_EQ(first->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(first->Header.AceSize, 24);
  EXPECT_EQ(first->Mask, 0x001200A9u);
  EXPECT_TRUE(EqualSid(&first->SidStart, users));
  EXPECT_FALSE(GetAce(acl, 2, &p));
  EXPECT_EQ(DescribeAcl(acl), "(A;;0x1200a9;;;S-1-5-32-545)(A;OICI;0x10000000;;;S-1-1-0)");

  // A broken entry size makes the whole list invalid.
  std::vector<BYTE> broken = block;
  reinterpret_cast<ACE_HEADER*>(broken.data() + 8)->AceSize = 200;
  EXPECT_FALSE(IsValidAcl(reinterpret_cast<PACL>(broken.data())));
  EXPECT_FALSE(AddAccessAllowedAce(reinterpret_cast<PACL>(broken.data()), ACL_REVISION, 1, users));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
  std::vector<BYTE> tiny(4);
  EXPECT_FALSE(InitializeAcl(reinterpret_cast<PACL>(tiny.data()), 4, ACL_REVISION));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  FreeSid(users);
  FreeSid(world);
}

TEST(SecurityTest, SetEntriesInAclMergesReplacesAndOrders) {
  PSID users = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, 32, 545, 0, 0, 0, 0, 0, 0, &users));
  std::vector<BYTE> start = EmptyAcl(64);
  ASSERT_TRUE(AddAccessAllowedAceEx(reinterpret_cast<PACL>(start.data()), ACL_REVISION,
                                    INHERITED_ACE, 0x1F01FF, CurrentUserSid()));
  EXPLICIT_ACCESS_W e[3] = {};
  e[0].grfAccessPermissions = 0x1200A9;
  e[0].grfAccessMode = GRANT_ACCESS;
  e[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e[0].Trustee.ptstrName = static_cast<LPWSTR>(users);
  e[1] = e[0];
  e[1].grfAccessPermissions = 0x116;  // granted again: merged into the same entry
  e[2].grfAccessPermissions = DELETE;
  e[2].grfAccessMode = DENY_ACCESS;
  e[2].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  e[2].Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  e[2].Trustee.ptstrName = const_cast<LPWSTR>(u"Everyone");
  PACL merged = nullptr;
  ASSERT_EQ(SetEntriesInAclW(3, e, reinterpret_cast<PACL>(start.data()), &merged), ERROR_SUCCESS);
  std::string user = SidString(CurrentUserSid());
  EXPECT_EQ(DescribeAcl(merged),
            "(D;OICI;0x10000;;;S-1-1-0)(A;;0x1201bf;;;S-1-5-32-545)(A;ID;0x1f01ff;;;" + user + ")");
  // SET_ACCESS replaces the trustee's explicit entries; REVOKE_ACCESS removes them.
  EXPLICIT_ACCESS_W set = e[0];
  set.grfAccessMode = SET_ACCESS;
  set.grfAccessPermissions = FILE_GENERIC_READ;
  PACL replaced = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &set, merged, &replaced), ERROR_SUCCESS);
  EXPECT_EQ(DescribeAcl(replaced),
            "(D;OICI;0x10000;;;S-1-1-0)(A;;0x120089;;;S-1-5-32-545)(A;ID;0x1f01ff;;;" + user + ")");
  EXPLICIT_ACCESS_W revoke = e[2];
  revoke.grfAccessMode = REVOKE_ACCESS;
  PACL revoked = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &revoke, replaced, &revoked), ERROR_SUCCESS);
  EXPECT_EQ(DescribeAcl(revoked), "(A;;0x120089;;;S-1-5-32-545)(A;ID;0x1f01ff;;;" + user + ")");
  EXPLICIT_ACCESS_W unknown = e[2];
  unknown.Trustee.ptstrName = const_cast<LPWSTR>(u"Nobody At All");
  PACL none = nullptr;
  EXPECT_EQ(SetEntriesInAclW(1, &unknown, nullptr, &none), ERROR_NONE_MAPPED);
  LocalFree(merged);
  LocalFree(replaced);
  LocalFree(revoked);
  FreeSid(users);
}

TEST(SecurityTest, DescriptorsDescribeAndCheckAccess) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(DescribeSecurityDescriptor(&sd), "");
  EXPECT_TRUE(AccessCheckForUser(&sd, GENERIC_ALL));  // no list: no checks
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_EQ(DescribeSecurityDescriptor(&sd), "D:NO_ACCESS_CONTROL");
  EXPECT_TRUE(AccessCheckForUser(&sd, GENERIC_ALL));

  std::vector<BYTE> block = EmptyAcl(64);
  auto* acl = reinterpret_cast<PACL>(block.data());
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  EXPECT_EQ(DescribeSecurityDescriptor(&sd), "D:");
  EXPECT_FALSE(AccessCheckForUser(&sd, SYNCHRONIZE));  // an empty list allows nothing
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &size));
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, 0x0002, world));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | 0x0002, world));
  EXPECT_EQ(DescribeSecurityDescriptor(&sd), "D:(D;;0x2;;;S-1-1-0)(A;;0x80000002;;;S-1-1-0)");
  GENERIC_MAPPING mapping{0x0001 | SYNCHRONIZE, 0x0002, 0x0004, 0x1F0003};
  struct Case {
    ACCESS_MASK desired;
    bool allowed;
  } cases[] = {
      {0x0001, true},                             // through the mapped GENERIC_READ
      {SYNCHRONIZE, true},      {0x0002, false},  // denied first
      {0x0001 | 0x0004, false},                   // one bit missing
      {GENERIC_READ, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AccessCheckForUser(&sd, c.desired, &mapping), c.allowed) << c.desired;

  // The self-relative form carries the same parts.
  DWORD length = 0;
  EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, GetSecurityDescriptorLength(&sd));
  std::vector<BYTE> relative(length);
  ASSERT_TRUE(MakeSelfRelativeSD(&sd, relative.data(), &length));
  EXPECT_EQ(DescribeSecurityDescriptor(relative.data()), DescribeSecurityDescriptor(&sd));
  BOOL present = FALSE, defaulted = TRUE;
  PACL inside = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(relative.data(), &present, &inside, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(inside->AceCount, 2);
  EXPECT_FALSE(SetSecurityDescriptorDacl(relative.data(), TRUE, nullptr, FALSE));  // not absolute
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_EQ(DescribeSecurityDescriptor("garbage"), "<invalid>");
}

class FileSecurityTest : public rctest::DriveTest {};

TEST_F(FileSecurityTest, FilesKeepTheirAccessLists) {
  Put("f.txt", "x");
  std::string user = SidString(CurrentUserSid());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\F.TXT", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(
      DescribeSecurityDescriptor(sd),
      "D:AI(A;ID;0x1f01ff;;;S-1-5-18)(A;ID;0x1f01ff;;;S-1-5-32-544)(A;ID;0x1f01ff;;;" + user + ")");

  // Round trip: the list read, widened and written back is what is read next time.
  std::vector<BYTE> block(dacl->AclSize + 24);
  std::memcpy(block.data(), dacl, dacl->AclSize);
  auto* wider = reinterpret_cast<PACL>(block.data());
  wider->AclSize = static_cast<WORD>(block.size());
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  ASSERT_TRUE(AddAccessAllowedAceEx(wider, ACL_REVISION, 0, 0x001200A9, users));
  std::u16string name = u"C:\\f.txt";
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, wider, nullptr),
            ERROR_SUCCESS);
  LocalFree(sd);
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\f.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(dacl->AceCount, 4);
  EXPECT_EQ(DescribeAcl(dacl).substr(DescribeAcl(dacl).rfind('(')), "(A;;0x1200a9;;;S-1-5-32-545)");
  LocalFree(sd);
  // The list moves with the file.
  ASSERT_TRUE(MoveFileW(u"C:\\f.txt", u"C:\\g.txt"));
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\g.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(dacl->AceCount, 4);
  LocalFree(sd);

  // A null list is stored as one, and a folder's default entries are inherited by what it holds.
  name = u"C:\\g.txt";
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\g.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(dacl, nullptr);
  EXPECT_EQ(DescribeSecurityDescriptor(sd), "D:NO_ACCESS_CONTROL");
  LocalFree(sd);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\dir", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(DescribeAcl(dacl).substr(0, 30), "(A;OICIID;0x1f01ff;;;S-1-5-18)");
  LocalFree(sd);

  // A descriptor given at creation is kept.
  SECURITY_DESCRIPTOR given;
  InitializeSecurityDescriptor(&given, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&given, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &given, FALSE};
  ASSERT_TRUE(CreateDirectoryW(u"C:\\open", &sa));
  ASSERT_EQ(GetNamedSecurityInfoW(u"C:\\open", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  EXPECT_EQ(DescribeSecurityDescriptor(sd), "D:NO_ACCESS_CONTROL");
  LocalFree(sd);

  struct Failure {
    const char16_t* name;
    SE_OBJECT_TYPE type;
    DWORD error;
  } failures[] = {
      {u"C:\\missing.txt", SE_FILE_OBJECT, ERROR_FILE_NOT_FOUND},
      {u"C:\\missing\\x.txt", SE_FILE_OBJECT, ERROR_PATH_NOT_FOUND},
      {u"\\\\server\\share", SE_FILE_OBJECT, ERROR_BAD_NETPATH},
      {u"C:\\g.txt", SE_REGISTRY_KEY, ERROR_INVALID_PARAMETER},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(GetNamedSecurityInfoW(f.name, f.type, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              f.error)
        << Utf16ToUtf8(f.name);
  }
  // The out pointers need the descriptor to live in.
  EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\g.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(FileSecurityTest, WinprefixAclShowsTheEntries) {
  Put("f.txt", "x");
  std::string out;
  ASSERT_EQ(rctest::RunCommand(rctest::BuildPath("bin/winprefix") + " acl 'C:\\f.txt'", &out), 0);
  EXPECT_NE(out.find("D:AI(A;ID;0x1f01ff;;;S-1-5-18)"), std::string::npos) << out;
  EXPECT_NE(out.find("allow 0x001f01ff flags 0x10 S-1-5-18 (SYSTEM)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(Administrators)"), std::string::npos) << out;
  EXPECT_EQ(rctest::RunCommand(
                rctest::BuildPath("bin/winprefix") + " acl 'C:\\nothing' 2>/dev/null", &out),
            1);
}

}  // namespace
