// The platform layer's documented behaviours as one program for both targets: on Linux over the
// emulated machine (WIN_PREFIX), on Windows over the real API (under Wine). Each case prints
// one line, "case: result" with the last error where the call failed; run-wine compares the two
// outputs line by line, so a behaviour where the emulation and Windows disagree shows as a
// differing line. Everything happens under C:\probe and HKCU\Software\rcprobe.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "win/codepage.h"
#include "win/crt.h"
#include "win/file.h"
#include "win/pathapi.h"
#include "win/profile.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

using namespace win;

void Line(const std::string& name, const std::string& result) {
  std::printf("%s: %s\n", name.c_str(), result.c_str());
}
// A BOOL-style result: "1", or "0 error N".
std::string B(BOOL ok) { return ok ? "1" : "0 error " + std::to_string(GetLastError()); }
// An open's result; a handle it got is closed again at once.
std::string H(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return "invalid error " + std::to_string(GetLastError());
  CloseHandle(h);
  return "handle";
}
// The same for a handle the case goes on using.
std::string Kept(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? "invalid error " + std::to_string(GetLastError()) : "handle";
}
std::string N(unsigned long long v) { return std::to_string(v); }
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

HANDLE Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WriteText(const char16_t* path, const std::string& text) {
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == text.size();
}

void Files() {
  Line("mkdir", B(CreateDirectoryW(u"C:\\probe", nullptr)));
  Line("mkdir again", B(CreateDirectoryW(u"C:\\probe", nullptr)));
  Line("mkdir missing parent", B(CreateDirectoryW(u"C:\\probe\\no\\sub", nullptr)));

  HANDLE h = Open(u"C:\\probe\\a.txt", GENERIC_WRITE, 0, CREATE_NEW);
  Line("create new", Kept(h));
  DWORD written = 0;
  std::string result = B(WriteFile(h, "hello", 5, &written, nullptr));
  Line("write", result + " wrote " + N(written));
  CloseHandle(h);
  Line("create new again", H(Open(u"C:\\probe\\a.txt", GENERIC_WRITE, 0, CREATE_NEW)));
  Line("open missing", H(Open(u"C:\\probe\\none.txt", GENERIC_READ, 0, OPEN_EXISTING)));
  Line("open missing folder", H(Open(u"C:\\probe\\none\\x.txt", GENERIC_READ, 0, OPEN_EXISTING)));
  DWORD attributes = GetFileAttributesW(u"C:\\probe\\none.txt");
  Line("attributes missing", attributes == INVALID_FILE_ATTRIBUTES
                                 ? "invalid error " + N(GetLastError())
                                 : N(attributes));
  attributes = GetFileAttributesW(u"C:\\PROBE\\A.TXT");
  Line("attributes other case",
       N(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)));
  Line("attributes folder", N(GetFileAttributesW(u"C:\\probe\\") & FILE_ATTRIBUTE_DIRECTORY));

  Line("copy", B(CopyFileW(u"C:\\probe\\a.txt", u"C:\\probe\\b.txt", TRUE)));
  Line("copy onto existing, failing", B(CopyFileW(u"C:\\probe\\a.txt", u"C:\\probe\\b.txt", TRUE)));
  Line("copy missing", B(CopyFileW(u"C:\\probe\\none.txt", u"C:\\probe\\c.txt", FALSE)));
  Line("move onto existing", B(MoveFileW(u"C:\\probe\\a.txt", u"C:\\probe\\b.txt")));
  Line("move ex replacing",
       B(MoveFileExW(u"C:\\probe\\a.txt", u"C:\\probe\\b.txt", MOVEFILE_REPLACE_EXISTING)));
  Line("move missing", B(MoveFileW(u"C:\\probe\\a.txt", u"C:\\probe\\c.txt")));

  // Share modes.
  HANDLE reader = Open(u"C:\\probe\\b.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  Line("open shared for reading", Kept(reader));
  HANDLE second = Open(u"C:\\probe\\b.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  Line("second reader", H(second));
  Line("writer while shared for reading",
       H(Open(u"C:\\probe\\b.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
              OPEN_EXISTING)));
  Line("reader denying the open reader",
       H(Open(u"C:\\probe\\b.txt", GENERIC_READ, 0, OPEN_EXISTING)));
  Line("delete while open", B(DeleteFileW(u"C:\\probe\\b.txt")));
  Line("rename while open", B(MoveFileW(u"C:\\probe\\b.txt", u"C:\\probe\\d.txt")));
  LARGE_INTEGER size{};
  result = B(GetFileSizeEx(reader, &size));
  Line("size", result + " " + N(static_cast<unsigned long long>(size.QuadPart)));
  char buffer[16] = {};
  DWORD got = 0;
  result = B(ReadFile(reader, buffer, sizeof buffer, &got, nullptr));
  Line("read", result + " " + std::string(buffer, got));
  result = B(ReadFile(reader, buffer, sizeof buffer, &got, nullptr));
  Line("read at end", result + " " + N(got));
  CloseHandle(reader);

  HANDLE writer = Open(u"C:\\probe\\b.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
  LARGE_INTEGER distance{};
  distance.QuadPart = 10;
  LARGE_INTEGER position{};
  result = B(SetFilePointerEx(writer, distance, &position, FILE_END));
  Line("seek past end", result + " " + N(static_cast<unsigned long long>(position.QuadPart)));
  Line("extend", B(SetEndOfFile(writer)));
  DWORD high = 0;
  Line("size after extend", N(GetFileSize(writer, &high)));
  distance.QuadPart = -100;
  Line("seek before start", B(SetFilePointerEx(writer, distance, &position, FILE_BEGIN)));
  CloseHandle(writer);

  Line("read-only", B(SetFileAttributesW(u"C:\\probe\\b.txt", FILE_ATTRIBUTE_READONLY)));
  Line("delete read-only", B(DeleteFileW(u"C:\\probe\\b.txt")));
  Line("open read-only for writing", H(Open(u"C:\\probe\\b.txt", GENERIC_WRITE, 0, OPEN_EXISTING)));
  Line("writable", B(SetFileAttributesW(u"C:\\probe\\b.txt", FILE_ATTRIBUTE_NORMAL)));

  // File identity: two handles of one file name the same volume and index; another file not.
  HANDLE one = Open(u"C:\\probe\\b.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  HANDLE two = Open(u"C:\\PROBE\\B.TXT", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  WriteText(u"C:\\probe\\e.txt", "e");
  HANDLE other = Open(u"C:\\probe\\e.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION i1{}, i2{}, i3{};
  result = B(GetFileInformationByHandle(one, &i1) && GetFileInformationByHandle(two, &i2) &&
             GetFileInformationByHandle(other, &i3));
  auto same = [](const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  };
  Line("file identity", result + " same " + N(same(i1, i2)) + " other " + N(same(i1, i3)) +
                            " links " + N(i1.nNumberOfLinks) + " size " + N(i1.nFileSizeLow) +
                            " attributes " + N(i1.dwFileAttributes));
  CloseHandle(one);
  CloseHandle(two);
  CloseHandle(other);
  DeleteFileW(u"C:\\probe\\e.txt");
  Line("file identity of a stale handle", B(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &i1)));

  Line("remove non-empty folder", B(RemoveDirectoryW(u"C:\\probe")));
  Line("remove a file as folder", B(RemoveDirectoryW(u"C:\\probe\\b.txt")));
  Line("delete a folder as file", B(DeleteFileW(u"C:\\probe")));
  Line("delete missing", B(DeleteFileW(u"C:\\probe\\none.txt")));

  WriteText(u"C:\\probe\\c.TXT", "c");
  CreateDirectoryW(u"C:\\probe\\sub", nullptr);
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(u"C:\\probe\\*.txt", &data);
  std::vector<std::string> names;
  if (find != INVALID_HANDLE_VALUE) {
    do names.push_back(U8(data.cFileName));
    while (FindNextFileW(find, &data));
    Line("find next at end", "error " + N(GetLastError()));
    FindClose(find);
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += n + " ";
  Line("find *.txt", joined);
  find = FindFirstFileW(u"C:\\probe\\*", &data);
  names.clear();
  if (find != INVALID_HANDLE_VALUE) {
    do names.push_back(U8(data.cFileName));
    while (FindNextFileW(find, &data));
    FindClose(find);
  }
  std::sort(names.begin(), names.end());
  joined.clear();
  for (const auto& n : names) joined += n + " ";
  Line("find *", joined);
  Line("find none", H(FindFirstFileW(u"C:\\probe\\*.none", &data)));
  Line("find in missing folder", H(FindFirstFileW(u"C:\\probe\\none\\*", &data)));

  Line("_waccess", N(static_cast<unsigned>(_waccess(u"C:\\probe\\c.txt", kAccessExists) == 0)) +
                       " " +
                       N(static_cast<unsigned>(_waccess(u"C:\\probe\\none", kAccessExists) == 0)));
  Line("_wrename onto existing",
       N(static_cast<unsigned>(_wrename(u"C:\\probe\\c.txt", u"C:\\probe\\b.txt") == 0)));
}

// Restart renames as Windows keeps them: pairs of names in PendingFileRenameOperations.
void PendingRenames() {
  WriteText(u"C:\\probe\\later.txt", "later");
  Line("delay delete",
       B(MoveFileExW(u"C:\\probe\\later.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)));
  Line("delay move", B(MoveFileExW(u"C:\\probe\\later.txt", u"C:\\probe\\moved.txt",
                                   MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING)));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    Line("pending renames", "no key");
    return;
  }
  DWORD type = 0, bytes = 0;
  RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type, nullptr, &bytes);
  std::u16string value(bytes / 2, u'\0');
  RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                   reinterpret_cast<BYTE*>(value.data()), &bytes);
  RegCloseKey(key);
  // The entries of this probe only; each name as stored, an empty one as "-".
  std::vector<std::u16string> names;
  for (size_t start = 0; start < value.size();) {
    size_t end = value.find(u'\0', start);
    if (end == std::u16string::npos) end = value.size();
    names.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  std::string shown;
  for (size_t i = 0; i + 1 < names.size(); i += 2) {
    if (FoldCase(names[i]).find(u"PROBE\\LATER") == std::u16string::npos) continue;
    shown += U8(names[i]) + " -> " + (names[i + 1].empty() ? "-" : U8(names[i + 1])) + "; ";
  }
  Line("pending renames", "type " + N(type) + " " + shown);
}

void Registry() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\rcprobe\\sub", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition);
  Line("reg create", N(static_cast<unsigned long>(rc)) + " disposition " + N(disposition));
  const char16_t text[] = u"abc";
  Line("reg set", N(static_cast<unsigned long>(RegSetValueExW(
                      key, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text))));
  DWORD type = 0, bytes = 2;
  BYTE small[2];
  rc = RegQueryValueExW(key, u"v", nullptr, &type, small, &bytes);
  Line("reg query small buffer", N(static_cast<unsigned long>(rc)) + " size " + N(bytes));
  bytes = 0;
  rc = RegQueryValueExW(key, u"v", nullptr, &type, nullptr, &bytes);
  Line("reg query size",
       N(static_cast<unsigned long>(rc)) + " type " + N(type) + " size " + N(bytes));
  rc = RegQueryValueExW(key, u"none", nullptr, &type, nullptr, &bytes);
  Line("reg query missing", N(static_cast<unsigned long>(rc)));
  Line("reg delete missing value", N(static_cast<unsigned long>(RegDeleteValueW(key, u"none"))));
  RegCloseKey(key);
  HKEY parent = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\rcprobe", 0, KEY_ALL_ACCESS, &parent);
  char16_t name[64];
  DWORD chars = 64;
  rc = RegEnumKeyExW(parent, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
  Line("reg enum 0", N(static_cast<unsigned long>(rc)) + " " + U8(std::u16string(name, chars)));
  chars = 64;
  Line("reg enum 1", N(static_cast<unsigned long>(RegEnumKeyExW(parent, 1, name, &chars, nullptr,
                                                                nullptr, nullptr, nullptr))));
  chars = 2;
  Line("reg enum short", N(static_cast<unsigned long>(RegEnumKeyExW(
                             parent, 0, name, &chars, nullptr, nullptr, nullptr, nullptr))));
  RegCloseKey(parent);
  Line("reg delete key with subkeys",
       N(static_cast<unsigned long>(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\rcprobe"))));
  Line("reg delete tree",
       N(static_cast<unsigned long>(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\rcprobe"))));
  Line("reg open deleted", N(static_cast<unsigned long>(RegOpenKeyExW(
                               HKEY_CURRENT_USER, u"Software\\rcprobe", 0, KEY_READ, &key))));
}

void Profile() {
  WriteText(u"C:\\probe\\p.ini",
            "[main]\r\nname = value with spaces  \r\nnum=  12abc\r\nneg=-5\r\nquoted=\"q\"\r\n");
  char16_t out[64];
  DWORD n = GetPrivateProfileStringW(u"main", u"name", u"def", out, 64, u"C:\\probe\\p.ini");
  Line("profile string", N(n) + " [" + U8(out) + "]");
  n = GetPrivateProfileStringW(u"main", u"name", u"def", out, 6, u"C:\\probe\\p.ini");
  Line("profile string truncated", N(n) + " [" + U8(out) + "]");
  n = GetPrivateProfileStringW(u"none", u"name", u"def", out, 64, u"C:\\probe\\p.ini");
  Line("profile default", N(n) + " [" + U8(out) + "]");
  n = GetPrivateProfileStringW(u"main", u"quoted", u"", out, 64, u"C:\\probe\\p.ini");
  Line("profile quoted", N(n) + " [" + U8(out) + "]");
  Line("profile int", N(GetPrivateProfileIntW(u"main", u"num", 7, u"C:\\probe\\p.ini")));
  Line("profile negative int", N(GetPrivateProfileIntW(u"main", u"neg", 7, u"C:\\probe\\p.ini")));
  Line("profile int default", N(GetPrivateProfileIntW(u"main", u"none", 7, u"C:\\probe\\p.ini")));
  Line("profile missing file",
       N(GetPrivateProfileIntW(u"main", u"num", 9, u"C:\\probe\\none.ini")));
}

void Paths() {
  struct Append {
    const char16_t* path;
    const char16_t* more;
  } const appends[] = {
      {u"C:\\a", u"b"}, {u"C:\\a\\", u"\\b"}, {u"C:\\a", u"..\\b"}, {u"C:\\", u"b"}};
  for (const Append& a : appends) {
    char16_t buffer[MAX_PATH] = {};
    std::u16string(a.path).copy(buffer, MAX_PATH - 1);
    BOOL ok = PathAppendW(buffer, a.more);
    Line("PathAppendW " + U8(a.path) + " + " + U8(a.more),
         N(static_cast<unsigned>(ok)) + " " + U8(buffer));
  }
  for (const char16_t* p : {u"C:\\a\\b.txt", u"C:\\a", u"C:\\", u"a", u"\\\\server\\share\\x"}) {
    char16_t buffer[MAX_PATH] = {};
    std::u16string(p).copy(buffer, MAX_PATH - 1);
    BOOL ok = PathRemoveFileSpecW(buffer);
    Line("PathRemoveFileSpecW " + U8(p), N(static_cast<unsigned>(ok)) + " " + U8(buffer));
    Line("PathIsRootW " + U8(p), N(static_cast<unsigned>(PathIsRootW(p) != 0)));
    Line("PathFindFileNameW " + U8(p), U8(PathFindFileNameW(p)));
  }
  char16_t buffer[MAX_PATH] = u"C:\\a";
  PathAddBackslashW(buffer);
  PathAddBackslashW(buffer);
  Line("PathAddBackslashW", U8(buffer));
}

void Text() {
  char16_t wide[8];
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 8);
  Line("utf-8 invalid, strict",
       N(static_cast<unsigned>(n)) + (n ? "" : " error " + N(GetLastError())));
  n = MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, wide, 8);
  Line("utf-8 invalid", N(static_cast<unsigned>(n)) + " " + N(n > 1 ? wide[1] : 0));
  n = MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2);
  Line("utf-8 short buffer", N(static_cast<unsigned>(n)) + " error " + N(GetLastError()));
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  char narrow[16];
  n = WideCharToMultiByte(CP_UTF8, 0, lone, 3, narrow, 16, nullptr, nullptr);
  std::string hex;
  for (int i = 0; i < n; ++i) {
    char h[4];
    std::snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(narrow[i]));
    hex += h;
  }
  Line("utf-16 lone surrogate", N(static_cast<unsigned>(n)) + " " + hex);
  n = MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0);
  Line("utf-8 length with terminator", N(static_cast<unsigned>(n)));
  Line("_wtoi", std::to_string(_wtoi(u"  42x")) + " " + std::to_string(_wtoi(u"-7")) + " " +
                    std::to_string(_wtoi(u"x")));
}

void Events() {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"rcprobe-event");
  Line("event create", first ? "handle error " + N(GetLastError()) : "null");
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"rcprobe-event");
  Line("event create again", second ? "handle error " + N(GetLastError()) : "null");
  Line("event wait unset", N(WaitForSingleObject(second, 0)));
  SetEvent(first);
  Line("event wait set", N(WaitForSingleObject(second, 0)));
  CloseHandle(second);
  CloseHandle(first);
  SetLastError(0);
  HANDLE missing = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"rcprobe-none");
  Line("event open missing", missing ? "handle" : "null error " + N(GetLastError()));
}

}  // namespace

int main() {
  Files();
  PendingRenames();
  Registry();
  Profile();
  Paths();
  Text();
  Events();
  return 0;
}
