#include "win/message.h"

#include <cstring>
#include <string_view>

#include "win/emu/file.h"
#include "win/emu/security.h"
#include "win/mapping.h"

namespace win {

namespace {

struct SystemMessage {
  DWORD code;
  const char16_t* text;
};

// The system's texts of the codes the layer sets, in code order.
constexpr SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY,
     u"Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, u"An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_ACCESS, u"The access code is invalid."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, u"The system cannot find the drive specified."},
    {ERROR_CURRENT_DIRECTORY, u"The directory cannot be removed."},
    {ERROR_NOT_SAME_DEVICE, u"The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_WRITE_FAULT, u"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, u"The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     u"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     u"The process cannot access the file because another process has locked a portion of the "
     u"file."},
    {ERROR_HANDLE_EOF, u"Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, u"The disk is full."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_BAD_NETPATH, u"The network path was not found."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, u"The pipe has been ended."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK,
     u"An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, u"%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long."},
    {ERROR_MORE_DATA, u"More data is available."},
    {WAIT_TIMEOUT, u"The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, u"No more data is available."},
    {ERROR_DIRECTORY, u"The directory name is invalid."},
    {ERROR_EA_TABLE_FULL, u"The extended attribute table file is full."},
    {ERROR_EAS_NOT_SUPPORTED, u"The mounted file system does not support extended attributes."},
    {ERROR_PARTIAL_COPY,
     u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {ERROR_DELETE_PENDING,
     u"The file cannot be opened because it is in the process of being deleted."},
    {ERROR_MR_MID_NOT_FOUND,
     u"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_INVALID_ADDRESS, u"Attempt to access invalid address."},
    {ERROR_INVALID_FLAGS, u"Invalid flags."},
    {ERROR_BADDB, u"The configuration registry database is corrupt."},
    {ERROR_REGISTRY_CORRUPT,
     u"The registry is corrupted. The structure of one of the files containing registry data is "
     u"corrupted, or the system's memory image of the file is corrupted, or the file could not be "
     u"recovered because the alternate copy or log was absent or corrupted."},
    {ERROR_REGISTRY_IO_FAILED,
     u"An I/O operation initiated by the registry failed unrecoverably. The registry could not "
     u"read in, or write out, or flush, one of the files that contain the system's image of the "
     u"registry."},
    {ERROR_KEY_DELETED,
     u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_KEY_HAS_CHILDREN,
     u"Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {ERROR_NO_UNICODE_TRANSLATION,
     u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_MAPPED_ALIGNMENT,
     u"The base address or the file offset specified does not have the proper alignment."},
    {ERROR_UNKNOWN_REVISION, u"The revision level is unknown."},
    {ERROR_REVISION_MISMATCH, u"Indicates two revision levels are incompatible."},
    {ERROR_INVALID_OWNER, u"This security ID may not be assigned as the owner of this object."},
    {ERROR_INVALID_PRIMARY_GROUP,
     u"This security ID may not be assigned as the primary group of an object."},
    {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client."},
    {ERROR_NONE_MAPPED, u"No mapping between account names and security IDs was done."},
    {ERROR_INVALID_ACL, u"The access control list (ACL) structure is invalid."},
    {ERROR_INVALID_SID, u"The security ID structure is invalid."},
    {ERROR_INVALID_SECURITY_DESCR, u"The security descriptor structure is invalid."},
    {ERROR_ALLOTTED_SPACE_EXCEEDED,
     u"No more memory is available for security information updates."},
    {ERROR_RESOURCE_DATA_NOT_FOUND,
     u"The specified image file did not contain a resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND,
     u"The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_LANG_NOT_FOUND,
     u"The specified resource language ID cannot be found in the image file."},
};

const char16_t* FindSystemMessage(DWORD code) {
  for (const SystemMessage& m : kSystemMessages)
    if (m.code == code) return m.text;
  return nullptr;
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* arguments) {
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const bool fromSystem = (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
  const bool otherSource = (flags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
                           ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && source != nullptr);
  if (!buffer || !fromSystem || otherSource ||
      (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK))
    return Fail(ERROR_INVALID_PARAMETER);
  const DWORD primary = languageId & 0x3FF;
  if (languageId != 0 && primary != LANG_NEUTRAL && primary != LANG_ENGLISH)
    return Fail(ERROR_RESOURCE_LANG_NOT_FOUND);
  const char16_t* found = FindSystemMessage(messageId);
  if (!found) return Fail(ERROR_MR_MID_NOT_FOUND);
  std::u16string_view body(found);
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && body.find(u'%') != std::u16string_view::npos)
    return Fail(ERROR_INVALID_PARAMETER);
  std::u16string text(body);
  if (width == 0) text += u"\r\n";
  const DWORD length = static_cast<DWORD>(text.size());
  LPWSTR out = buffer;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    const SIZE_T chars = length + 1 > size ? length + 1 : size;
    out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, chars * sizeof(char16_t)));
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *reinterpret_cast<LPWSTR*>(buffer) = out;
  } else if (length + 1 > size) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(out, text.c_str(), (length + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return length;
}

}  // namespace win
