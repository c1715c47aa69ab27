#include "reasons.h"

#include <cstdio>
#include <cstdlib>

#include "win/file.h"
#include "win/holder.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/text.h"

namespace rhost {

namespace {

std::u16string FileNameOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

uint64_t FileSize(const std::u16string& path) {
  win::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!win::GetFileAttributesExW(path.c_str(), win::GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The text after "key:" up to the next space or the end.
std::string Field(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  const size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// "25 %" of a fraction text such as "0.25".
std::string Share(const std::string& fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%g %%", std::strtod(fraction.c_str(), nullptr) * 100);
  return text;
}

bool Contains(const std::string& line, const char* text) {
  return line.find(text) != std::string::npos;
}

}  // namespace

LibraryLog::LibraryLog(const std::u16string& libraryPath) {
  const size_t slash = libraryPath.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return;
  std::u16string self(1024, u'\0');
  const win::DWORD n =
      win::GetModuleFileNameW(nullptr, self.data(), static_cast<win::DWORD>(self.size()));
  self.resize(n);
  m_path = libraryPath.substr(0, slash + 1) + u"log\\" + FileNameOf(libraryPath) + u"_" +
           FileNameOf(self) + u".log";
}

void LibraryLog::Mark() { m_mark = m_path.empty() ? 0 : FileSize(m_path); }

std::vector<std::string> LibraryLog::Since() const {
  std::vector<std::string> lines;
  if (m_path.empty()) return lines;
  win::ScopedHandle file(
      win::CreateFileW(m_path.c_str(), win::GENERIC_READ,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                       nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return lines;
  win::LARGE_INTEGER at{};
  at.QuadPart = static_cast<int64_t>(m_mark);
  if (!win::SetFilePointerEx(file.Get(), at, nullptr, win::FILE_BEGIN)) return lines;
  std::string text;
  char block[65536];
  for (;;) {
    win::DWORD got = 0;
    if (!win::ReadFile(file.Get(), block, sizeof block, &got, nullptr) || got == 0) break;
    text.append(block, got);
  }
  // Each line: the time stamp, two spaces, the message, CR LF.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t stamp = line.find("  ");
    lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LeftOutChannels(const std::vector<std::string>& lines) {
  // The last check's lines: its stages come in order, the program files' first (unless the
  // run was for the package set alone), each either left alone ("do not need update.") or
  // fetched (the index lookup of the version answer).
  size_t begin = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (Contains(lines[i], "RUpdate::CheckUpdate Begin..")) {
      begin = i;
      break;
    }
  }
  std::vector<std::string> told;
  struct Stage {
    const char* name;
    std::string on, fraction;
  } stages[] = {{"program files", "", ""}, {"package set", "", ""}};
  size_t stage = 0;
  bool unreadable = false;
  for (size_t i = begin; i < lines.size() && stage < 2; ++i) {
    const std::string& line = lines[i];
    if (Contains(line, "In RVrsInfo::VerRequest:Common  s:")) {
      stages[0].on = Field(line, " s:");
      stages[0].fraction = Field(line, " r:");
    } else if (Contains(line, "In RVrsInfo::VerRequest:Apk  s:")) {
      stages[1].on = Field(line, " s:");
      stages[1].fraction = Field(line, " r:");
    } else if (Contains(line, "In RVrsInfo::VerRequest:Parse Info error!")) {
      unreadable = true;
    } else if (Contains(line, "In RUpdate::CheckUpdate:OnlyUpdateApk")) {
      stage = 1;
    } else if (Contains(line, "In RUpdate::CheckUpdate:SkipVrsForce return") ||
               Contains(line, "In RUpdate::CheckUpdate:vrs.VerRequest return") ||
               Contains(line, "In RUpdate::CheckUpdate:CheckEvent return") ||
               Contains(line, "CheckUpdate Exit0:")) {
      break;  // no roll-out decided this check
    } else if (Contains(line, "In RVrsInfo::GetIndexInfo:")) {
      ++stage;
    } else if (Contains(line, "In RUpdate::CheckUpdate:do not need update.")) {
      const Stage& left = stages[stage++];
      if (unreadable) {
        told.push_back(std::string(left.name) +
                       ": not checked, the version answer could not be read");
      } else if (!left.on.empty() && left.on != "0") {
        told.push_back(std::string(left.name) + ": this machine is not in the roll-out (" +
                       Share(left.fraction) + ")");
      }
    }
  }
  return told;
}

bool FolderCannotBeWritten(const std::u16string& libraryFolder, std::u16string* folder,
                           win::DWORD* code) {
  std::u16string base = libraryFolder;
  if (!base.empty() && base.back() != u'\\') base += u'\\';
  // The nearest existing folder of the working folder's path.
  const std::u16string candidates[] = {base + u"rtool_update\\rdownload\\",
                                       base + u"rtool_update\\", base};
  for (const std::u16string& candidate : candidates) {
    const win::DWORD kind = win::GetFileAttributesW(candidate.c_str());
    if (kind == win::INVALID_FILE_ATTRIBUTES || !(kind & win::FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::u16string probe = candidate + u"rhost-probe-" +
                                 win::Utf8ToUtf16(std::to_string(win::GetCurrentProcessId())) +
                                 u".tmp";
    win::ScopedHandle file(
        win::CreateFileW(probe.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                         win::FILE_ATTRIBUTE_TEMPORARY | win::FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file.Valid()) return false;
    const win::DWORD error = win::GetLastError();
    if (error == win::ERROR_FILE_EXISTS) return false;
    *folder = candidate;
    *code = error;
    return true;
  }
  return false;
}

}  // namespace rhost
