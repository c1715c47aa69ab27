#include "win/emu/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "win/emu/prefix.h"
#include "win/text.h"

namespace win {

namespace {

// One ELF object mapped into the process, as the dynamic linker lists it.
struct MappedObject {
  uintptr_t base = 0;  // lowest address of its first loadable segment: the module handle
  std::string dlName;  // the name the dynamic linker knows it by (empty for the main program)
  bool isMain = false;
  bool isStandIn = false;  // a handle that only a path override gives a file
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // [begin, end) of each loadable segment
};

int CollectObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<MappedObject>*>(data);
  MappedObject obj;
  obj.isMain = out->empty();  // the dynamic linker lists the main program first
  obj.dlName = info->dlpi_name ? info->dlpi_name : "";
  // The kernel's virtual shared object has no file of its own; leave it out.
  if (!obj.isMain && obj.dlName.find('/') == std::string::npos) return 0;
  uintptr_t lowest = UINTPTR_MAX;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    obj.segments.emplace_back(begin, begin + ph.p_memsz);
    if (begin < lowest) lowest = begin;
  }
  if (obj.segments.empty()) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  obj.base = lowest & ~static_cast<uintptr_t>(page > 0 ? page - 1 : 4095);
  out->push_back(std::move(obj));
  return 0;
}

std::vector<MappedObject> AllMappedObjects() {
  std::vector<MappedObject> objects;
  ::dl_iterate_phdr(CollectObject, &objects);
  return objects;
}

bool IsUnloaded(uintptr_t base);

// The loaded modules: the mapped objects without those FreeLibrary has unloaded.
std::vector<MappedObject> MappedObjects() {
  std::vector<MappedObject> objects = AllMappedObjects();
  std::erase_if(objects, [](const MappedObject& obj) { return IsUnloaded(obj.base); });
  return objects;
}

std::optional<MappedObject> ObjectByBase(uintptr_t base) {
  for (auto& obj : MappedObjects())
    if (obj.base == base) return obj;
  return std::nullopt;
}

std::string MainProgramHostPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string AbsoluteHostPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}

uintptr_t MainBase() {
  auto objects = MappedObjects();
  return objects.empty() ? 0 : objects.front().base;
}

// Overrides of module file names and the loads LoadLibraryW made, under one lock.
struct ModuleState {
  std::mutex lock;
  std::map<uintptr_t, std::string> overrides;  // module base -> host path
  struct Load {
    void* dl = nullptr;
    int count = 0;
    bool mappedBefore = false;  // some other loader had mapped it before the first load
  };
  std::map<uintptr_t, Load> loads;  // module base -> dlopen handle and load count
  // Modules whose last load FreeLibrary gave back while the dynamic linker keeps them mapped
  // (a library with unique symbols is never unmapped): they count as unloaded.
  std::set<uintptr_t> unloaded;
  uintptr_t thisModule = 0;  // what ThisModule answers instead of the truth, when set
};

ModuleState& State() {
  static ModuleState* state = new ModuleState;  // lives until exit, never destroyed
  return *state;
}

bool IsUnloaded(uintptr_t base) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.unloaded.count(base) != 0;
}

std::optional<std::string> OverrideFor(uintptr_t base) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.overrides.find(base);
  if (it == s.overrides.end()) return std::nullopt;
  return it->second;
}

// The host file a mapped object stands for: its override, else the file it was mapped from.
std::string EffectiveHostPath(const MappedObject& obj) {
  if (auto path = OverrideFor(obj.base)) return *path;
  return obj.isMain ? MainProgramHostPath() : AbsoluteHostPath(obj.dlName);
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string_view FileNamePart(std::u16string_view path) {
  size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos && path.size() >= 2 && path[1] == u':') cut = 1;
  return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

bool HasFolderPart(std::u16string_view name) {
  for (char16_t c : name)
    if (IsSeparator(c) || c == u':') return true;
  return false;
}

// The module name Windows looks for: ".dll" added when the file name has no extension, a
// trailing '.' (which asks for no extension) removed.
std::u16string WithDefaultExtension(std::u16string name) {
  std::u16string_view file = FileNamePart(name);
  if (!file.empty() && file.back() == u'.') {
    name.pop_back();
  } else if (file.find(u'.') == std::u16string_view::npos) {
    name += u".dll";
  }
  return name;
}

// The first loaded module whose Windows path (a name with folders) or file name (a bare name)
// equals name, ignoring case.
std::optional<MappedObject> FindLoadedModule(const std::u16string& name) {
  bool byPath = HasFolderPart(name);
  std::vector<MappedObject> objects = MappedObjects();
  std::vector<uintptr_t> overridden;
  {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& entry : s.overrides) overridden.push_back(entry.first);
  }
  for (uintptr_t base : overridden) {
    bool mapped = false;
    for (const auto& obj : objects) mapped = mapped || obj.base == base;
    if (mapped) continue;
    MappedObject standIn;
    standIn.base = base;
    standIn.isStandIn = true;
    objects.push_back(standIn);
  }
  for (auto& obj : objects) {
    std::u16string winPath = HostToWindowsPath(EffectiveHostPath(obj));
    std::u16string_view candidate = byPath ? std::u16string_view(winPath) : FileNamePart(winPath);
    if (EqualsNoCase(candidate, name)) return obj;
  }
  return std::nullopt;
}

bool IsRegularHostFile(const std::string& hostPath) {
  struct stat st {};
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::u16string CurrentWindowsFolder() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return HostToWindowsPath(buf);
}

// The folders a bare library name is searched in, in order.
std::vector<std::u16string> SearchFolders() {
  std::vector<std::u16string> folders;
  uintptr_t mainBase = MainBase();
  std::string exe = OverrideFor(mainBase).value_or(MainProgramHostPath());
  size_t slash = exe.find_last_of('/');
  if (slash != std::string::npos)
    folders.push_back(HostToWindowsPath(exe.substr(0, slash ? slash : 1)));
  // This component runs as a 32-bit process: on a 64-bit machine its System32 is SysWOW64.
  folders.push_back(Facts().nativeBits == 64 ? u"C:\\Windows\\SysWOW64" : u"C:\\Windows\\System32");
  folders.push_back(u"C:\\Windows\\System");
  folders.push_back(u"C:\\Windows");
  if (std::u16string cwd = CurrentWindowsFolder(); !cwd.empty()) folders.push_back(cwd);
  return folders;
}

std::u16string JoinWindows(const std::u16string& folder, std::u16string_view name) {
  std::u16string path = folder;
  if (!path.empty() && !IsSeparator(path.back())) path += u'\\';
  path += name;
  return path;
}

bool IsFullWindowsPath(std::u16string_view name) {
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return true;  // UNC
  return name.size() >= 3 && name[1] == u':' && IsSeparator(name[2]);
}

HMODULE ToHandle(uintptr_t base) { return reinterpret_cast<HMODULE>(base); }

// A dlopen reference, given back when the holder goes.
struct LoadCloser {
  void operator()(void* dl) const { ::dlclose(dl); }
};

}  // namespace

HMODULE ModuleFromAddress(const void* address) {
  auto where = reinterpret_cast<uintptr_t>(address);
  for (auto& obj : MappedObjects())
    for (auto [begin, end] : obj.segments)
      if (where >= begin && where < end) return ToHandle(obj.base);
  return nullptr;
}

HMODULE ThisModule() {
  {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.thisModule) return ToHandle(s.thisModule);
  }
  return ModuleFromAddress(reinterpret_cast<const void*>(&ThisModule));
}

void SetThisModuleOverride(HMODULE module) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.thisModule = reinterpret_cast<uintptr_t>(module);
}

void SetModulePathOverride(HMODULE module, const std::string& hostPath) {
  uintptr_t base = module ? reinterpret_cast<uintptr_t>(module) : MainBase();
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  if (hostPath.empty()) {
    s.overrides.erase(base);
  } else {
    s.overrides[base] = hostPath;
  }
}

void ClearModulePathOverrides() {
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.overrides.clear();
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (!buffer && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uintptr_t base = module ? reinterpret_cast<uintptr_t>(module) : MainBase();
  std::string hostPath;
  if (auto path = OverrideFor(base)) {
    hostPath = *path;
  } else if (auto obj = ObjectByBase(base)) {
    hostPath = EffectiveHostPath(*obj);
  }
  if (hostPath.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::u16string winPath = HostToWindowsPath(hostPath);
  if (winPath.size() < size) {
    std::memcpy(buffer, winPath.data(), winPath.size() * sizeof(char16_t));
    buffer[winPath.size()] = u'\0';
    return static_cast<DWORD>(winPath.size());
  }
  if (size > 0) {
    std::memcpy(buffer, winPath.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = u'\0';
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string name = WithDefaultExtension(fileName);
  std::string hostPath;
  if (IsFullWindowsPath(name) || (name.size() >= 2 && name[1] == u':')) {
    DWORD error = ERROR_SUCCESS;
    if (!WindowsToHostPath(name.c_str(), &hostPath, &error)) {
      SetLastError(error);
      return nullptr;
    }
    if (!IsRegularHostFile(hostPath)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  } else {
    if (!HasFolderPart(name)) {
      if (auto loaded = FindLoadedModule(name)) {
        if (loaded->isMain || loaded->isStandIn) return ToHandle(loaded->base);
        hostPath = AbsoluteHostPath(loaded->dlName);
      }
    }
    for (const auto& folder : SearchFolders()) {
      if (!hostPath.empty()) break;
      std::string candidate;
      DWORD error = ERROR_SUCCESS;
      if (WindowsToHostPath(JoinWindows(folder, name).c_str(), &candidate, &error) &&
          IsRegularHostFile(candidate)) {
        hostPath = candidate;
      }
    }
    if (hostPath.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  std::set<uintptr_t> mappedBefore;
  for (auto& obj : AllMappedObjects()) mappedBefore.insert(obj.base);
  std::unique_ptr<void, LoadCloser> dl(::dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!dl) {
    const char* why = ::dlerror();
    // A missing dependency is reported as Windows reports a missing module.
    bool missingDependency = why && std::strstr(why, "cannot open shared object file");
    SetLastError(missingDependency ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  struct link_map* map = nullptr;
  HMODULE module = nullptr;
  if (::dlinfo(dl.get(), RTLD_DI_LINKMAP, &map) == 0 && map) {
    auto where = reinterpret_cast<uintptr_t>(map->l_ld);
    for (auto& obj : AllMappedObjects())
      for (auto [begin, end] : obj.segments)
        if (where >= begin && where < end) module = ToHandle(obj.base);
  }
  if (!module) {
    dl.reset();
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Every load holds one dlopen reference, so each FreeLibrary gives back one.
  auto base = reinterpret_cast<uintptr_t>(module);
  auto& load = s.loads[base];
  if (load.count == 0) load.mappedBefore = mappedBefore.count(base) && !s.unloaded.count(base);
  s.unloaded.erase(base);
  load.dl = dl.release();
  ++load.count;
  return module;
}

BOOL FreeLibrary(HMODULE module) {
  ModuleState& s = State();
  auto base = reinterpret_cast<uintptr_t>(module);
  void* dl = nullptr;
  bool last = false, mappedBefore = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.loads.find(base);
    if (it == s.loads.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    dl = it->second.dl;
    last = --it->second.count == 0;
    mappedBefore = it->second.mappedBefore;
    if (last) s.loads.erase(it);
  }
  ::dlclose(dl);
  if (last && !mappedBefore) {
    bool stillMapped = false;
    for (auto& obj : AllMappedObjects()) stillMapped = stillMapped || obj.base == base;
    std::lock_guard<std::mutex> guard(s.lock);
    if (stillMapped && !s.loads.count(base)) s.unloaded.insert(base);
  }
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (!moduleName) {
    uintptr_t base = MainBase();
    if (!base) SetLastError(ERROR_MOD_NOT_FOUND);
    return ToHandle(base);
  }
  if (!*moduleName) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (auto obj = FindLoadedModule(WithDefaultExtension(moduleName))) return ToHandle(obj->base);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  constexpr DWORD kKnown =
      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (!module || (flags & ~kKnown)) {
    if (module) *module = nullptr;
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) ? ModuleFromAddress(name)
                                                             : GetModuleHandleW(name);
  if (!*module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) return TRUE;
  auto base = reinterpret_cast<uintptr_t>(*module);
  auto obj = ObjectByBase(base);
  if (!obj) return TRUE;  // a stand-in handle: nothing to keep mapped
  // One more dlopen reference, which the matching FreeLibrary gives back; a module no
  // LoadLibraryW loaded (the program, its startup libraries) gains a count of its own.
  void* dl = obj->isMain ? ::dlopen(nullptr, RTLD_NOW)
                         : ::dlopen(obj->dlName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!dl) {
    *module = nullptr;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  ModuleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto& load = s.loads[base];
  if (load.count == 0) load.mappedBefore = true;
  load.dl = dl;
  ++load.count;
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (reinterpret_cast<uintptr_t>(procName) <= 0xFFFF) {  // an ordinal, or null
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  uintptr_t base = module ? reinterpret_cast<uintptr_t>(module) : MainBase();
  auto obj = ObjectByBase(base);
  if (!obj) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* dl = obj->isMain ? ::dlopen(nullptr, RTLD_NOW)
                         : ::dlopen(obj->dlName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!dl) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* symbol = ::dlsym(dl, procName);
  ::dlclose(dl);
  // dlsym also searches the object's dependencies; an export of this module only counts.
  if (!symbol || ModuleFromAddress(symbol) != ToHandle(base)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

}  // namespace win
