#include "util/path_util.h"

#include "win/module.h"

void NormalizeSeparators(std::u16string& path) {
  for (auto& c : path) {
    if (c == u'/') c = u'\\';
  }
  std::u16string out;
  out.reserve(path.size());
  for (char16_t c : path) {
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  path = std::move(out);
}

void EnsureTrailingSeparator(std::u16string& path) {
  if (path.empty()) return;
  if (path.back() != u'\\' && path.back() != u'/') path.push_back(u'\\');
}

void AppendMissingSeparator(std::u16string& path) {
  if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path.push_back(u'\\');
}

std::u16string GetDirectoryPart(const std::u16string& path) {
  size_t pos = path.rfind(u'\\');
  if (pos == std::u16string::npos) pos = path.rfind(u'/');
  if (pos == std::u16string::npos) return std::u16string();
  return path.substr(0, pos + 1);
}

void StripLastComponent(std::u16string& path) {
  size_t pos = path.rfind(u'\\');
  path.resize(pos == std::u16string::npos ? 0 : pos);
}

std::u16string GetModulePath(win::HMODULE module) {
  win::WCHAR buffer[win::MAX_PATH] = {};
  win::DWORD n = win::GetModuleFileNameW(module, buffer, win::MAX_PATH);
  if (n == 0) return std::u16string();
  return std::u16string(buffer, n < win::MAX_PATH ? n : win::MAX_PATH - 1);
}

std::u16string GetModuleDirectory(win::HMODULE module) {
  return GetDirectoryPart(GetModulePath(module));
}
