// rpublish pack and unpack: the compressed containers the client downloads.
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "formats/container.h"
#include "verbs.h"
#include "win/file.h"
#include "win/holder.h"

namespace rpublish {

bool ReadFileBytes(const std::u16string& path, uint64_t limit, std::unique_ptr<uint8_t[]>* bytes,
                   size_t* size, std::string* error) {
  win::ScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                          nullptr));
  win::LARGE_INTEGER length{};
  if (!file.Valid() || !win::GetFileSizeEx(file.Get(), &length)) {
    *error = "cannot be read";
    return false;
  }
  if (static_cast<uint64_t>(length.QuadPart) > limit) {
    *error = "is larger than the 64 MiB a container may hold unpacked";
    return false;
  }
  *size = static_cast<size_t>(length.QuadPart);
  bytes->reset(new uint8_t[*size ? *size : 1]);
  size_t done = 0;
  while (done < *size) {
    win::DWORD got = 0;
    if (!win::ReadFile(file.Get(), bytes->get() + done, static_cast<win::DWORD>(*size - done), &got,
                       nullptr) ||
        got == 0) {
      *error = "cannot be read";
      return false;
    }
    done += got;
  }
  return true;
}

namespace {

constexpr int kDefaultLevel = 9;

bool WriteFileBytes(const std::u16string& path, const uint8_t* bytes, size_t size) {
  win::ScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                          win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  win::DWORD written = 0;
  return file.Valid() &&
         win::WriteFile(file.Get(), bytes, static_cast<win::DWORD>(size), &written, nullptr) &&
         written == size;
}

// The two words IN and OUT of a verb's arguments; false after a usage error otherwise.
bool TwoFiles(const rtool::VerbArgs& a, std::string* in, std::string* out) {
  if (a.Words().size() != 2) {
    rtool::UsageError("", "takes IN and OUT");
    return false;
  }
  *in = a.Words()[0];
  *out = a.Words()[1];
  return true;
}

}  // namespace

int CmdPack(const Args& args) {
  if (rtool::WantsHelp(args)) {
    std::printf(
        "usage: rpublish pack IN OUT [--level N]\n\n"
        "Compresses IN into the container OUT: one zlib stream filling the file, as the client\n"
        "unpacks items (\".z\"), top indexes and sub-indexes (\".dat\"). N is the zlib level, 0\n"
        "(stored) to 9 (smallest, the default). IN may hold at most 64 MiB, the most the client\n"
        "unpacks. OUT is replaced.\n");
    return 0;
  }
  rtool::VerbArgs a;
  std::string in, out;
  int64_t level = kDefaultLevel;
  if (!a.Parse(args, {{"--level", 1}}) || !IntegerOption(a, "--level", 0, 9, &level) ||
      !TwoFiles(a, &in, &out))
    return rtool::kExitUsage;
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::string error;
  if (!ReadFileBytes(WindowsPathOf(in), kMaxUnpackedSize, &data, &size, &error))
    return rtool::Fail(in, error);
  uLongf packedSize = compressBound(static_cast<uLong>(size));
  std::unique_ptr<uint8_t[]> packed(new uint8_t[packedSize]);
  if (compress2(packed.get(), &packedSize, data.get(), static_cast<uLong>(size),
                static_cast<int>(level)) != Z_OK)
    return rtool::Fail(in, "zlib could not compress it");
  if (!WriteFileBytes(WindowsPathOf(out), packed.get(), packedSize))
    return rtool::Fail(out, "cannot be written");
  return 0;
}

int CmdUnpack(const Args& args) {
  if (rtool::WantsHelp(args)) {
    std::printf(
        "usage: rpublish unpack IN OUT\n\n"
        "Unpacks the container IN into OUT exactly as the client does: a damaged or cut-off\n"
        "stream, one that needs a preset dictionary, or one that unpacks to more than 64 MiB is\n"
        "refused. OUT is replaced. Exit status 1 when IN is not accepted or OUT cannot be\n"
        "written.\n");
    return 0;
  }
  rtool::VerbArgs a;
  std::string in, out;
  if (!a.Parse(args, {}) || !TwoFiles(a, &in, &out)) return rtool::kExitUsage;
  std::u16string inPath = WindowsPathOf(in), outPath = WindowsPathOf(out);
  if (win::GetFileAttributesW(inPath.c_str()) == win::INVALID_FILE_ATTRIBUTES)
    return rtool::Fail(in, "cannot be read");
  if (!DecompressFile(outPath.c_str(), inPath.c_str(), 0)) {
    return rtool::Fail(in,
                       "does not unpack (a damaged, cut-off or dictionary stream, or more than "
                       "64 MiB unpacked), or " +
                           out + " cannot be written");
  }
  return 0;
}

}  // namespace rpublish
