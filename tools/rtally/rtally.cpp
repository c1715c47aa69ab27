// rtally.dll: a usage-statistics library that keeps what it receives in a journal.
//
// It exports GetExportInterface only. The record interface collects a named record with its
// fields and, on Submit, appends it to "rtally.journal" beside this library as one JSON line:
//   {"record": NAME, "fields": {FIELD: VALUE, ...}}
// with integers as numbers, texts as strings and fields in the order they were first added
// (adding a field again replaces its value). The notify interface appends {"notify": NAME}.
//
// Both interfaces accept Init only when the three data-file paths are given, non-empty and
// naming "rfmt.dat", "rctrl.dat" and "rcomm.dat" in that order, and only while no file
// "rtally.refuse" lies beside the library (so a test can make the library refuse). Until Init
// has succeeded every other operation does nothing and returns 0.
//
// Each interface object belongs to one caller; appends to the journal are serialised within the
// process and, through the journal's share mode, across processes. No exception leaves the
// library.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "usage/tally_interfaces.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/module.h"
#include "win/sync.h"
#include "win/text.h"

namespace {

// The folder of this library, ending in a backslash; empty when it cannot be told.
std::u16string OwnFolder() {
  char16_t path[win::MAX_PATH];
  win::DWORD length = win::GetModuleFileNameW(win::ThisModule(), path, win::MAX_PATH);
  if (length == 0 || length >= win::MAX_PATH) return std::u16string();
  std::u16string text(path, length);
  size_t cut = text.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return std::u16string();
  return text.substr(0, cut + 1);
}

void AppendJsonString(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  *out += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (u < 0x20) {
          *out += "\\u00";
          *out += kHex[u >> 4];
          *out += kHex[u & 0xF];
        } else {
          *out += c;
        }
    }
  }
  *out += '"';
}

std::mutex g_journalLock;

// Appends one line to the journal beside this library; true when all of it was written.
bool AppendJournalLine(const std::string& line) {
  std::u16string folder = OwnFolder();
  if (folder.empty()) return false;
  std::u16string path = folder + u"rtally.journal";
  std::lock_guard<std::mutex> guard(g_journalLock);
  // No write sharing: a writer in another process waits for its turn.
  win::ScopedHandle file;
  for (int attempt = 0; attempt < 200; ++attempt) {
    file.Reset(win::CreateFileW(path.c_str(), win::GENERIC_WRITE, win::FILE_SHARE_READ, nullptr,
                                win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.Valid()) break;
    if (win::GetLastError() != win::ERROR_SHARING_VIOLATION) return false;
    win::Sleep(5);
  }
  if (!file.Valid()) return false;
  win::LARGE_INTEGER zero;
  zero.QuadPart = 0;
  bool ok = win::SetFilePointerEx(file.Get(), zero, nullptr, win::FILE_END) != 0;
  std::string data = line + "\n";
  win::DWORD written = 0;
  ok = ok &&
       win::WriteFile(file.Get(), data.data(), static_cast<win::DWORD>(data.size()), &written,
                      nullptr) != 0 &&
       written == data.size();
  return ok;
}

bool EndsWithNoCase(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() &&
         win::EqualsNoCase(text.substr(text.size() - tail.size()), tail);
}

// True when Init may succeed: the three paths name the data files in their order, and the
// library has not been told to refuse.
bool AcceptInit(const char16_t* fmt, const char16_t* ctrl, const char16_t* comm) {
  const std::pair<const char16_t*, const char16_t*> given[] = {
      {fmt, kTallyFmtFile}, {ctrl, kTallyCtrlFile}, {comm, kTallyCommFile}};
  for (const auto& [path, name] : given) {
    if (path == nullptr) return false;
    std::u16string_view text(path);
    std::u16string_view file(name);
    if (text.size() <= file.size() || !EndsWithNoCase(text, file)) return false;
    char16_t before = text[text.size() - file.size() - 1];
    if (before != u'\\' && before != u'/') return false;
  }
  std::u16string folder = OwnFolder();
  if (folder.empty()) return false;
  std::u16string refuse = folder + u"rtally.refuse";
  return win::GetFileAttributesW(refuse.c_str()) == win::INVALID_FILE_ATTRIBUTES;
}

// Slots 0 to 2, which both interfaces share; Self is the final class.
template <class Interface, class Self>
class RTallyInterface : public Interface {
 public:
  int32_t GetVersion() override { return 1; }

  int32_t Init(const char16_t* fmtPath, const char16_t* ctrlPath,
               const char16_t* commPath) override {
    try {
      m_ready = AcceptInit(fmtPath, ctrlPath, commPath);
    } catch (...) {
      m_ready = false;
    }
    return m_ready ? 1 : 0;
  }

  int32_t Release() override {
    delete static_cast<Self*>(this);
    return 0;
  }

 protected:
  bool m_ready = false;  // Init accepted the data files
};

class RTallyRecord final : public RTallyInterface<ITallyRecord, RTallyRecord> {
 public:
  int32_t SetRecordName(const char* name) override {
    if (!m_ready || name == nullptr) return 0;
    try {
      m_name = name;
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int32_t Reserved4(const char*, int64_t) override { return 0; }

  int32_t AddInt(const char* name, int32_t value) override {
    if (!m_ready || name == nullptr) return 0;
    try {
      SetField(name, std::to_string(value));
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int32_t AddString(const char* name, const char16_t* value) override {
    if (!m_ready || name == nullptr || value == nullptr) return 0;
    try {
      std::string json;
      AppendJsonString(&json, win::Utf16ToUtf8(value));
      SetField(name, json);
      return 1;
    } catch (...) {
      return 0;
    }
  }

  int32_t Reserved7() override { return 0; }

  // 1 when the record went to the journal; a record without a name is dropped (0).
  int32_t Submit(int32_t) override {
    if (!m_ready) return 0;
    try {
      bool named = !m_name.empty();
      std::string line;
      if (named) {
        line = "{\"record\": ";
        AppendJsonString(&line, m_name);
        line += ", \"fields\": {";
        for (size_t i = 0; i < m_fields.size(); ++i) {
          if (i > 0) line += ", ";
          AppendJsonString(&line, m_fields[i].first);
          line += ": ";
          line += m_fields[i].second;
        }
        line += "}}";
      }
      m_name.clear();
      m_fields.clear();
      return named && AppendJournalLine(line) ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }

 private:
  void SetField(const std::string& name, std::string json) {
    for (auto& field : m_fields) {
      if (field.first == name) {
        field.second = std::move(json);
        return;
      }
    }
    m_fields.emplace_back(name, std::move(json));
  }

  std::string m_name;
  std::vector<std::pair<std::string, std::string>> m_fields;  // name, value as JSON
};

class RTallyNotify final : public RTallyInterface<ITallyNotify, RTallyNotify> {
 public:
  int32_t Reserved3() override { return 0; }
  int32_t Reserved4() override { return 0; }
  int32_t Reserved5() override { return 0; }

  int32_t Report(const char* name) override {
    if (!m_ready || name == nullptr) return 0;
    try {
      std::string line = "{\"notify\": ";
      AppendJsonString(&line, name);
      line += "}";
      return AppendJournalLine(line) ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }
};

}  // namespace

// A new interface object for one of the two identifier texts, or null.
extern "C" __attribute__((visibility("default"))) void* GetExportInterface(const char16_t* iid) {
  if (iid == nullptr) return nullptr;
  try {
    std::u16string_view text(iid);
    if (win::EqualsNoCase(text, kTallyRecordIid)) {
      return static_cast<ITallyRecord*>(new RTallyRecord());
    }
    if (win::EqualsNoCase(text, kTallyNotifyIid)) {
      return static_cast<ITallyNotify*>(new RTallyNotify());
    }
  } catch (...) {
  }
  return nullptr;
}
