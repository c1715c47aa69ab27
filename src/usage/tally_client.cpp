#include "usage/tally_client.h"

#include <cstring>
#include <string>

#include "usage/version_info.h"
#include "util/path_util.h"
#include "win/mapping.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/shell.h"
#include "win/sync.h"

namespace {

constexpr char16_t kParentProductMapping[] = u"SMParentProductID_";

// "Install Path" when it is a plain string of more than 5 bytes, with a backslash appended
// when it ends in neither separator; empty otherwise.
std::u16string TallyInstallFolder() {
  std::u16string folder;
  win::DWORD type = 0;
  win::DWORD size = 0;
  if (!ReadInstallPathValue(&folder, &type, &size) || type != win::REG_SZ || size <= 5) {
    return std::u16string();
  }
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  return folder;
}

// True for a folder that names its drive ("X:\" or "X:/") or a share ("\\server"): a load
// from it never depends on the current folder or the search order.
bool IsFullFolder(const std::u16string& folder) {
  auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (folder.size() >= 3 && folder[1] == u':' && separator(folder[2])) {
    char16_t drive = static_cast<char16_t>(folder[0] | 0x20);
    return drive >= u'a' && drive <= u'z';
  }
  return folder.size() >= 3 && separator(folder[0]) && separator(folder[1]) &&
         !separator(folder[2]);
}

// The system folder of this 32-bit library: SysWOW64 on a 64-bit machine, System32 otherwise,
// with a trailing backslash; empty when the machine does not tell it.
std::u16string TallySystemFolder() {
  char16_t buffer[win::MAX_PATH];
  win::UINT n = win::GetSystemWow64DirectoryW(buffer, win::MAX_PATH);
  if (n == 0 || n >= win::MAX_PATH) n = win::GetSystemDirectoryW(buffer, win::MAX_PATH);
  if (n == 0 || n >= win::MAX_PATH) return std::u16string();
  std::u16string folder(buffer, n);
  if (folder.back() != u'\\') folder += u'\\';
  return folder;
}

// The text after the last backslash of a module path.
std::u16string FileNamePart(const std::u16string& path) {
  size_t cut = path.find_last_of(u'\\');
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// Binds the interface iid of the statistics library and initialises it with the data files;
// null (and the interface released) when initialisation is refused.
template <class Interface>
win::ObjectHolder<Interface> BindTallyInterface(const char16_t* iid, win::HMODULE* module) {
  *module = FindTallyLibrary();
  if (*module == nullptr) return {};
  std::u16string fmt, ctrl, comm;
  bool haveFiles = TallyDataFiles(&fmt, &ctrl, &comm);
  win::ObjectHolder<Interface> bound(static_cast<Interface*>(GetTallyInterface(*module, iid)));
  if (!bound || !haveFiles) return bound;
  if (bound->Init(fmt.c_str(), ctrl.c_str(), comm.c_str()) == 0) bound.Reset();
  return bound;
}

}  // namespace

win::HMODULE FindTallyLibrary() {
  win::HMODULE module = win::GetModuleHandleW(kTallyLibraryName);
  if (module != nullptr) return module;
  // Only by full path: a bare or relative name would let the search order reach the current
  // folder, where anyone may have left a library of that name.
  std::u16string folder = TallyInstallFolder();
  if (IsFullFolder(folder)) module = win::LoadLibraryW((folder + kTallyLibraryName).c_str());
  if (module != nullptr) return module;
  folder = TallySystemFolder();
  if (!folder.empty()) module = win::LoadLibraryW((folder + kTallyLibraryName).c_str());
  return module;
}

void* GetTallyInterface(win::HMODULE module, const char16_t* iid) {
  if (module == nullptr) return nullptr;
  auto exported =
      reinterpret_cast<GetExportInterfaceFn>(win::GetProcAddress(module, kTallyExportName));
  if (exported == nullptr) return nullptr;
  return exported(iid);
}

bool TallyDataFiles(std::u16string* fmt, std::u16string* ctrl, std::u16string* comm) {
  std::u16string folder = GetModuleDirectory(win::ThisModule());
  if (folder.empty()) return false;
  *fmt = folder + kTallyFmtFile;
  *ctrl = folder + kTallyCtrlFile;
  *comm = folder + kTallyCommFile;
  return true;
}

int32_t ReadParentProductId() {
  std::u16string name = kParentProductMapping;
  for (char c : std::to_string(win::GetCurrentProcessId())) name += static_cast<char16_t>(c);
  win::ScopedHandle mapping(win::OpenFileMappingW(win::FILE_MAP_READ, win::FALSE, name.c_str()));
  if (!mapping.Valid()) return 0;
  int32_t id = 0;
  void* view = win::MapViewOfFile(mapping.Get(), win::FILE_MAP_READ, 0, 0, sizeof id);
  if (view != nullptr) {
    std::memcpy(&id, view, sizeof id);
    win::UnmapViewOfFile(view);
  }
  return id;
}

RTallyClientWrap::RTallyClientWrap() {
  m_record = BindTallyInterface<ITallyRecord>(kTallyRecordIid, &m_module);
}

int32_t RTallyClientWrap::AddString(const char* name, const char16_t* value) {
  return m_record ? m_record->AddString(name, value) : 0;
}

int32_t RTallyClientWrap::AddInt(const char* name, int32_t value) {
  return m_record ? m_record->AddInt(name, value) : 0;
}

int32_t RTallyClientWrap::SetRecordName(const char* name) {
  if (!m_record) return 0;
  int32_t result = m_record->SetRecordName(name);
  m_record->AddInt("trigger", ReadParentProductId());
  return result;
}

int32_t RTallyClientWrap::Submit() { return m_record ? m_record->Submit(0) : 0; }

RTallyNotifier::RTallyNotifier() {
  m_notify = BindTallyInterface<ITallyNotify>(kTallyNotifyIid, &m_module);
}

int32_t RTallyNotifier::Report(const char* name) { return m_notify ? m_notify->Report(name) : 0; }

void SendModuleLoadRecord(win::HMODULE module) {
  std::u16string modulePath = GetModulePath(module);
  std::u16string moduleName = FileNamePart(modulePath);
  if (moduleName.empty()) return;
  std::u16string hostPath = GetModulePath(nullptr);
  std::u16string hostName = FileNamePart(hostPath);
  if (hostName.empty()) return;

  RTallyClientWrap client;
  if (!client.IsBound()) return;  // nothing would be sent: spare the version reads
  client.AddString("mod_name", moduleName.c_str());
  client.AddString("mod_ver", GetFileVersionText(modulePath).c_str());
  client.AddString("process_name", hostName.c_str());
  client.AddString("process_ver", GetFileVersionText(hostPath).c_str());
  client.AddString("product_ver", GetProductVersionText().c_str());
  client.SetRecordName("mobile_module_load");
  client.Submit();
}

void RModuleLoadReporter::Report(win::HMODULE module) {
  if (win::InterlockedIncrement(&m_count) != 1) return;
  SendModuleLoadRecord(module);
}

RModuleLoadReporter& ProcessModuleLoadReporter() {
  static RModuleLoadReporter reporter;
  return reporter;
}
