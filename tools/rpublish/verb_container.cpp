// rpublish pack and unpack: the compressed containers the client downloads.
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "formats/container.h"
#include "formats/scoped_handle.h"
#include "verbs.h"
#include "win/file.h"

namespace rpublish {

namespace {

constexpr int kDefaultLevel = 9;

// Reads a whole file of at most limit bytes; false with *error set otherwise.
bool ReadFileBytes(const std::u16string& path, uint64_t limit, std::unique_ptr<uint8_t[]>* bytes,
                   size_t* size, std::string* error) {
  RScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                      nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
  win::LARGE_INTEGER length{};
  if (!file.Valid() || !win::GetFileSizeEx(file.Get(), &length)) {
    *error = "cannot read";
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
      *error = "cannot read";
      return false;
    }
    done += got;
  }
  return true;
}

bool WriteFileBytes(const std::u16string& path, const uint8_t* bytes, size_t size) {
  RScopedHandle file(win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                      win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  win::DWORD written = 0;
  return file.Valid() &&
         win::WriteFile(file.Get(), bytes, static_cast<win::DWORD>(size), &written, nullptr) &&
         written == size;
}

// Splits "IN OUT" and options; false after printing a usage error.
bool TwoFiles(const char* verb, const Args& args, std::string* in, std::string* out, int* level,
              int* status) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (level && (a == "--level" || a.rfind("--level=", 0) == 0)) {
      std::string value = a == "--level" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(8);
      if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
        *status = UsageError(std::string(verb) + ": --level takes 0 (stored) to 9 (smallest)");
        return false;
      }
      *level = value[0] - '0';
    } else if (!a.empty() && a[0] == '-') {
      *status = UsageError(std::string(verb) + ": unknown option '" + a + "'");
      return false;
    } else if (in->empty()) {
      *in = a;
    } else if (out->empty()) {
      *out = a;
    } else {
      *status = UsageError(std::string(verb) + " takes IN and OUT");
      return false;
    }
  }
  if (in->empty() || out->empty()) {
    *status = UsageError(std::string(verb) + " needs IN and OUT (see rpublish " + verb + " --help)");
    return false;
  }
  return true;
}

}  // namespace

int CmdPack(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: rpublish pack IN OUT [--level N]\n\n"
        "Compresses IN into the container OUT: one zlib stream filling the file, as the client\n"
        "unpacks items (\".z\"), top indexes and sub-indexes (\".dat\"). N is the zlib level, 0\n"
        "(stored) to 9 (smallest, the default). IN may hold at most 64 MiB, the most the client\n"
        "unpacks. OUT is replaced.\n");
    return 0;
  }
  std::string in, out;
  int level = kDefaultLevel, status = 0;
  if (!TwoFiles("pack", args, &in, &out, &level, &status)) return status;
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::string error;
  if (!ReadFileBytes(WindowsPathOf(in), kMaxUnpackedSize, &data, &size, &error))
    return Failure("pack", in + " " + error);
  uLongf packedSize = compressBound(static_cast<uLong>(size));
  std::unique_ptr<uint8_t[]> packed(new uint8_t[packedSize]);
  if (compress2(packed.get(), &packedSize, data.get(), static_cast<uLong>(size), level) != Z_OK)
    return Failure("pack", "zlib could not compress " + in);
  if (!WriteFileBytes(WindowsPathOf(out), packed.get(), packedSize))
    return Failure("pack", "cannot write " + out);
  return 0;
}

int CmdUnpack(const Args& args) {
  if (WantsHelp(args)) {
    std::printf(
        "usage: rpublish unpack IN OUT\n\n"
        "Unpacks the container IN into OUT exactly as the client does: a damaged or cut-off\n"
        "stream, one that needs a preset dictionary, or one that unpacks to more than 64 MiB is\n"
        "refused. OUT is replaced. Exit status 1 when IN is not accepted or OUT cannot be\n"
        "written.\n");
    return 0;
  }
  std::string in, out;
  int status = 0;
  if (!TwoFiles("unpack", args, &in, &out, nullptr, &status)) return status;
  std::u16string inPath = WindowsPathOf(in), outPath = WindowsPathOf(out);
  if (win::GetFileAttributesW(inPath.c_str()) == win::INVALID_FILE_ATTRIBUTES)
    return Failure("unpack", "cannot read " + in);
  if (!DecompressFile(outPath.c_str(), inPath.c_str(), 0)) {
    return Failure("unpack", in +
                                 " does not unpack (a damaged, cut-off or dictionary stream, or "
                                 "more than 64 MiB unpacked), or " +
                                 out + " cannot be written");
  }
  return 0;
}

}  // namespace rpublish
