#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "target.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/sync.h"
#include "win/text.h"

namespace rhost {

namespace {

// How often the terminal line is redrawn, how long a download runs before its file is looked
// for in the working folder, and how far back the rate looks.
constexpr uint64_t kRedrawMs = 200;
constexpr uint64_t kLookAfterMs = 400;
constexpr uint64_t kRateWindowMs = 3000;
// How deep and how many entries the look for a growing file goes.
constexpr int kSearchDepth = 8;
constexpr int kSearchEntries = 4096;
constexpr int kBarWidth = 20;

// The value of key="..." in an event's argument text, empty when absent.
std::string ArgValue(const std::string& args, const std::string& key) {
  const std::string start = key + "=\"";
  size_t at = args.find(start);
  if (at == std::string::npos) return {};
  at += start.size();
  size_t end = args.find('"', at);
  return args.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

uint64_t Number(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

uint64_t FileTimeValue(const win::FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string Duration(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  }
  return text;
}

// Case-insensitive ASCII comparison of two names.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

struct Found {
  std::u16string path;
  uint64_t written = 0;
};

// Walks folder for files named name, keeping the one written last.
void Search(const std::u16string& folder, const std::u16string& name, int depth, int* budget,
            Found* found) {
  win::WIN32_FIND_DATAW entry{};
  win::ScopedFind find(win::FindFirstFileW((folder + u"*").c_str(), &entry));
  if (!find.Valid()) return;
  std::vector<std::u16string> folders;
  do {
    if (--*budget < 0) break;
    const std::u16string entryName(entry.cFileName);
    if (entryName == u"." || entryName == u"..") continue;
    if (entry.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      if (!(entry.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT))
        folders.push_back(folder + entryName + u"\\");
    } else if (SameName(entryName, name) &&
               FileTimeValue(entry.ftLastWriteTime) >= found->written) {
      found->path = folder + entryName;
      found->written = FileTimeValue(entry.ftLastWriteTime);
    }
  } while (win::FindNextFileW(find.Get(), &entry));
  find.Reset();
  if (depth <= 0) return;
  for (const std::u16string& sub : folders) Search(sub, name, depth - 1, budget, found);
}

}  // namespace

Progress::Progress(bool terminal, std::u16string downloadFolder)
    : m_terminal(terminal), m_folder(std::move(downloadFolder)) {}

Progress::~Progress() { Finish(); }

std::string Progress::Bytes(uint64_t bytes) {
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

void Progress::Start(uint64_t totalBytes, uint32_t totalCount) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_totalBytes = totalBytes;
  m_totalCount = totalCount;
  m_started = win::GetTickCount64();
  m_samples.clear();
  m_rate = 0;
  if (!m_terminal || m_running) return;
  m_running = true;
  Draw(m_started);
  m_thread = std::thread([this] { Tick(); });
}

void Progress::Finish() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_running) {
      m_running = false;
      m_file.clear();
      Draw(win::GetTickCount64());
    }
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_drawn) std::fprintf(stderr, "\n");
  m_drawn = false;
  std::fflush(stderr);
}

void Progress::Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(m_lock);
  ClearLine();
  std::fprintf(stderr, "%s\n", line.c_str());
  if (m_running) Draw(win::GetTickCount64());
  std::fflush(stderr);
}

int32_t RC_CALL Progress::OnEvent(const char16_t* event, const char16_t* args, void* ctx) {
  static_cast<Progress*>(ctx)->Event(win::Utf16ToUtf8(event ? event : u""),
                                     win::Utf16ToUtf8(args ? args : u""));
  return 0;
}

void Progress::Event(const std::string& name, const std::string& args) {
  std::lock_guard<std::mutex> hold(m_lock);
  const uint64_t now = win::GetTickCount64();
  const std::string file = ArgValue(args, "filename");
  const std::string result = ArgValue(args, "result");
  const bool download = name.rfind("Download", 0) == 0;
  const bool begin = name.size() >= 5 && name.compare(name.size() - 5, 5, "Begin") == 0;
  m_action = download ? "download" : "replace";
  std::string line;
  if (begin) {
    m_file = file;
    m_fileSize = download ? Number(ArgValue(args, "size")) : 0;
    m_fileSeen = 0;
    m_fileSince = now;
    m_filePath.clear();
    m_fileSearched = false;
  } else {
    if (download) {
      ++m_downloaded;
      if (result.empty() || result == "0") m_doneBytes += m_fileSize;
    } else {
      ++m_replaced;
    }
    m_file.clear();
    m_fileSeen = 0;
  }
  const bool failed = !begin && !result.empty() && result != "0";
  if (m_terminal) {
    // Only a failure is kept as a line; the drawn line shows the rest at the next redraw.
    if (failed) {
      ClearLine();
      std::fprintf(stderr, "%s %s failed (%s)\n", m_action.c_str(), file.c_str(), result.c_str());
      Draw(now);
    }
    return;
  }
  line = "[" + std::to_string(Percent()) + "%] " + m_action + " " + file;
  if (begin && download) line += " (" + Bytes(m_fileSize) + ")";
  if (!begin) line += failed ? " failed (" + result + ")" : " ok";
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

unsigned Progress::Percent() const {
  const uint64_t bytes = std::min(m_totalBytes, m_doneBytes + m_fileSeen);
  const double download = m_totalBytes
                              ? static_cast<double>(bytes) / static_cast<double>(m_totalBytes)
                          : m_totalCount ? static_cast<double>(m_downloaded) / m_totalCount
                                         : 0.0;
  const double replace = m_totalCount ? static_cast<double>(m_replaced) / m_totalCount : 0.0;
  return static_cast<unsigned>(
      std::min(100.0, 90.0 * std::min(1.0, download) + 10.0 * std::min(1.0, replace)));
}

std::string Progress::Line(uint64_t now) {
  const uint64_t bytes = std::min(m_totalBytes, m_doneBytes + m_fileSeen);
  // The rate over the last few seconds: the bytes between the oldest sample kept and now.
  m_samples.emplace_back(now, bytes);
  while (m_samples.size() > 1 && now - m_samples.front().first > kRateWindowMs)
    m_samples.pop_front();
  const auto& [since, then] = m_samples.front();
  if (now - since >= kRedrawMs * 2)
    m_rate = static_cast<double>(bytes - std::min(bytes, then)) * 1000.0 /
             static_cast<double>(now - since);
  const unsigned percent = Percent();
  const int filled = static_cast<int>(percent * kBarWidth / 100);
  std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
  line += std::to_string(percent) + "%  " + Bytes(bytes) + " of " + Bytes(m_totalBytes);
  if (m_running && bytes < m_totalBytes && m_rate > 0 && now - m_started >= 1000) {
    line += "  " + Bytes(static_cast<uint64_t>(m_rate)) + "/s  " +
            Duration(static_cast<uint64_t>(static_cast<double>(m_totalBytes - bytes) / m_rate)) +
            " left";
  }
  if (!m_file.empty()) {
    line += "  " + m_action + " " + m_file;
  } else if (!m_running) {
    line += "  " + std::to_string(m_downloaded) + " downloaded, " + std::to_string(m_replaced) +
            " replaced";
  }
  return line;
}

// What the last line drew beyond the new one is covered with spaces rather than cut with a
// terminal sequence, which not every console reads; a line never takes the last column, so it
// never wraps.
void Progress::Draw(uint64_t now) {
  std::string line = Line(now);
  const size_t width = static_cast<size_t>(std::max(20, TerminalColumns())) - 1;
  if (line.size() > width) line.resize(width);
  const size_t drawn = line.size();
  if (m_drawnLength > drawn) line.append(m_drawnLength - drawn, ' ');
  line.append(line.size() - drawn, '\b');
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  m_drawn = true;
  m_drawnLength = drawn;
}

// Two columns more than the line: a terminal echoes Ctrl-C as "^C" where the cursor stood.
void Progress::ClearLine() {
  const size_t width = static_cast<size_t>(std::max(20, TerminalColumns())) - 1;
  if (m_drawn)
    std::fprintf(stderr, "\r%s\r", std::string(std::min(width, m_drawnLength + 2), ' ').c_str());
  m_drawn = false;
  m_drawnLength = 0;
}

void Progress::Tick() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (m_running) {
    m_wake.wait_for(hold, std::chrono::milliseconds(kRedrawMs));
    if (!m_running) break;
    const uint64_t now = win::GetTickCount64();
    // A download that runs a while: its file in the working folder shows the bytes so far.
    if (!m_file.empty() && m_action == "download" && !m_folder.empty()) {
      if (!m_fileSearched && now - m_fileSince >= kLookAfterMs) {
        m_fileSearched = true;
        const std::u16string name = win::Utf8ToUtf16(m_file) + u".z";
        const std::string file = m_file;
        hold.unlock();
        const std::u16string path = FindGrowingFile(name);
        hold.lock();
        if (m_file == file) m_filePath = path;
      }
      win::WIN32_FILE_ATTRIBUTE_DATA data{};
      if (!m_filePath.empty() &&
          win::GetFileAttributesExW(m_filePath.c_str(), win::GetFileExInfoStandard, &data)) {
        const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        m_fileSeen = std::min(size, m_fileSize);
      }
    }
    Draw(now);
  }
}

std::u16string Progress::FindGrowingFile(const std::u16string& name) const {
  Found found;
  int budget = kSearchEntries;
  Search(m_folder, name, kSearchDepth, &budget, &found);
  return found.path;
}

}  // namespace rhost
