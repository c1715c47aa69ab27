// The pending-rename list: renames and deletions carried out at the next restart.
//
// The list is the REG_MULTI_SZ value "PendingFileRenameOperations" of
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager, as Windows keeps it: pairs of strings,
// the source as "\??\" + full path, then the target the same way ("!" in front when an existing
// target is replaced) or an empty string for a deletion.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "win/emu/file.h"
#include "win/emu/file_internal.h"
#include "win/emu/prefix.h"
#include "win/emu/registry.h"
#include "win/text.h"

namespace win {

namespace {

constexpr const char16_t* kSessionManager = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char16_t* kPendingValue = u"PendingFileRenameOperations";
constexpr std::u16string_view kNtPrefix = u"\\??\\";

// Serialises changes of the list between processes of the machine.
class PendingListLock {
 public:
  PendingListLock() {
    m_fd = ::open((PrefixRoot() + "/pending-renames.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                  0644);
    if (m_fd >= 0) {
      while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~PendingListLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  PendingListLock(const PendingListLock&) = delete;
  PendingListLock& operator=(const PendingListLock&) = delete;

 private:
  int m_fd = -1;
};

// An open registry key, closed when the holder goes.
class OpenedKey {
 public:
  OpenedKey() = default;
  ~OpenedKey() { Close(); }
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  HKEY* out() { return &m_key; }  // where an open call stores the key
  HKEY get() const { return m_key; }
  void Close() {
    if (m_key) RegCloseKey(std::exchange(m_key, nullptr));
  }

 private:
  HKEY m_key = nullptr;
};

// The strings of the list; false with *error set when the registry cannot be read.
bool ReadStrings(std::vector<std::u16string>* strings, LONG* error) {
  strings->clear();
  OpenedKey key;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) {
    *error = rc;
    return false;
  }
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(key.get(), kPendingValue, nullptr, &type, nullptr, &size);
  std::u16string data;
  if (rc == ERROR_SUCCESS && type == REG_MULTI_SZ && size >= 2) {
    data.resize(size / 2);
    rc = RegQueryValueExW(key.get(), kPendingValue, nullptr, &type,
                          reinterpret_cast<BYTE*>(data.data()), &size);
    data.resize(size / 2);
  }
  key.Close();
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    *error = rc;
    return false;
  }
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find(u'\0', pos);
    if (end == std::u16string::npos) end = data.size();
    strings->push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  // The list's closing terminator reads as one more empty string.
  if (strings->size() % 2 == 1 && strings->back().empty()) strings->pop_back();
  if (strings->size() % 2 == 1) strings->push_back(std::u16string());
  return true;
}

LONG WriteStrings(const std::vector<std::u16string>& strings) {
  // The value is made before the key is opened.
  std::u16string data;
  if (!strings.empty()) {
    for (const auto& s : strings) {
      data += s;
      data.push_back(u'\0');
    }
    data.push_back(u'\0');
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (strings.empty()) {
    rc = RegDeleteValueW(key, kPendingValue);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  } else {
    rc = RegSetValueExW(key, kPendingValue, 0, REG_MULTI_SZ,
                        reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size() * 2));
  }
  RegCloseKey(key);
  return rc;
}

std::u16string StripNtPrefix(std::u16string_view path) {
  if (path.substr(0, kNtPrefix.size()) == kNtPrefix) path.remove_prefix(kNtPrefix.size());
  return std::u16string(path);
}

}  // namespace

namespace detail {

BOOL SchedulePendingRename(LPCWSTR existingFile, LPCWSTR newFile, bool replace) {
  if (!Facts().elevated) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ResolvedPath from, to;
  if (!ResolveOrSetError(existingFile, &from)) return FALSE;
  bool deletion = !newFile || !*newFile;
  if (!deletion && !ResolveOrSetError(newFile, &to)) return FALSE;
  std::u16string source = std::u16string(kNtPrefix) + from.winPath;
  std::u16string target;
  if (!deletion) target = (replace ? u"!" : u"") + std::u16string(kNtPrefix) + to.winPath;

  PendingListLock lock;
  std::vector<std::u16string> strings;
  LONG error = ERROR_SUCCESS;
  if (!ReadStrings(&strings, &error)) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  strings.push_back(source);
  strings.push_back(target);
  error = WriteStrings(strings);
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace detail

namespace {

std::vector<PendingRename> ToEntries(const std::vector<std::u16string>& strings) {
  std::vector<PendingRename> out;
  for (size_t i = 0; i + 1 < strings.size(); i += 2) {
    PendingRename entry;
    entry.source = StripNtPrefix(strings[i]);
    std::u16string_view target = strings[i + 1];
    if (!target.empty() && target[0] == u'!') {
      entry.replace = true;
      target.remove_prefix(1);
    }
    entry.target = StripNtPrefix(target);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::vector<PendingRename> GetPendingRenames() {
  std::vector<std::u16string> strings;
  LONG error = ERROR_SUCCESS;
  if (!ReadStrings(&strings, &error)) return {};
  return ToEntries(strings);
}

namespace {

// Carries out one entry as the restart does; empty on success, else what went wrong.
std::string RunOne(const PendingRename& entry) {
  std::string source, target;
  DWORD error = 0;
  std::string label = Utf16ToUtf8(entry.source);
  if (!WindowsToHostPath(entry.source.c_str(), &source, &error)) return label + ": bad source path";
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return label + ": " + std::strerror(errno);
  if (entry.target.empty()) {
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(source.c_str()) : ::unlink(source.c_str());
    return rc == 0 ? std::string() : label + ": cannot delete: " + std::strerror(errno);
  }
  std::string targetLabel = Utf16ToUtf8(entry.target);
  if (!WindowsToHostPath(entry.target.c_str(), &target, &error))
    return targetLabel + ": bad target path";
  struct stat tst;
  if (::lstat(target.c_str(), &tst) == 0) {
    bool same = tst.st_dev == st.st_dev && tst.st_ino == st.st_ino;
    if (!same && (!entry.replace || S_ISDIR(tst.st_mode))) {
      return label + " -> " + targetLabel + ": target exists";
    }
  }
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  return label + " -> " + targetLabel + ": " + std::strerror(errno);
}

}  // namespace

BOOL RunPendingRenames(std::vector<std::string>* failures) {
  PendingListLock lock;
  std::vector<std::u16string> strings;
  LONG error = ERROR_SUCCESS;
  if (!ReadStrings(&strings, &error)) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  for (const auto& entry : ToEntries(strings)) {
    std::string failure = RunOne(entry);
    if (!failure.empty() && failures) failures->push_back(failure);
  }
  error = WriteStrings({});
  if (error != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
