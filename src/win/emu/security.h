// What only the emulated machine's security has: its own access check and text forms of
// descriptors for people and tests.
//
// The access lists of files and folders are `user.` extended attributes of the host file
// (ERROR_EAS_NOT_SUPPORTED where the file system keeps none); a host file the caller cannot
// change answers ERROR_ACCESS_DENIED to SetNamedSecurityInfoW.
#pragma once

#include <string>

#include "win/security.h"

namespace win {

// Evaluates a descriptor's access list for the machine's user (their SID, Everyone, Local,
// Interactive, Authenticated Users, Users and, when elevated, Administrators): true when every
// bit of desired is allowed, in list order, before a matching entry denies it. Generic bits of
// desired and of the entries are mapped with mapping when it is given. A null descriptor, a
// descriptor without a list and a null list allow everything, as on Windows; an empty list
// allows nothing.
bool AccessCheckForUser(const void* sd, ACCESS_MASK desired,
                        const GENERIC_MAPPING* mapping = nullptr);

// Text forms for people and tests, in SDDL style: "O:<sid>" when an owner is set, then
// "D:NO_ACCESS_CONTROL" for a null list, or "D:" with "P"/"AI" flags followed by one
// "(A;OICIID;0x1f01ff;;;S-1-5-18)" per entry ("D" for denied). A descriptor without a list
// yields no "D:" part; an invalid one "<invalid>".
std::string DescribeSecurityDescriptor(const void* sd);
std::string DescribeAcl(const ACL* acl);

}  // namespace win
