// rpublish release: the tree the update servers serve for one channel, built from the release
// files as they are installed.
//
// Under OUT, for channel rmobile and try number N (index_apk: "rmobile_apk/bin/N/"):
//   rmobile/bin/N/NAME.dat         the top index (NAME: "index", or --index-name), a container
//   rmobile/bin/N/K/M              the sub-index K, a container whose unpacked text has the
//                                  named-file MD5 text M (name "index.txt")
//   rmobile/bin/N/K/NNNN_x.z       the item containers, one per release file
//   vrsinfo.ini                    per channel: the top index name and its container CRC, which
//                                  the version-check answer hands out (rserver reads it), and
//                                  the roll-out that 'rpublish answer' set
//   vrsanswer.dat                  the version-check answer itself, for static servers
// Signed (--sign KEY): each item section carries H, the SHA-256 of the file; the top index has
// h<i> beside each m<i>, the SHA-256 of the unpacked sub-index, and with --expires an expires
// time (UTC seconds); NAME.dat.sig beside the top index is the signature of its container as
// served (ECDSA P-256 over SHA-256, raw r || s). An unsigned release removes a NAME.dat.sig left
// by an earlier one.
// Sub-index 0 lists the files at the top of the release (when there are any), each further one
// a top-level folder with everything under it, in name order. Server-side names are lower-case
// ASCII whatever the file names are (the client sends URLs in its ANSI code page), and the
// sub-index folders are plain numbers, so no case mapping of a client or a server changes them.
// Index texts are in the machine's ANSI code page. The same input gives the same bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "formats/checksum.h"
#include "formats/container.h"
#include "formats/ini_file.h"
#include "formats/release_crypto.h"
#include "signing.h"
#include "util/file_name_rule.h"
#include "util/fs_util.h"
#include "util/sys_util.h"
#include "verbs.h"
#include "version_answer.h"
#include "win/codepage.h"
#include "win/file.h"
#include "win/holder.h"
#include "win/text.h"

namespace rpublish {

namespace {

constexpr int32_t kDefaultTryNo = 1509;
constexpr int kDefaultLevel = 9;
// The client reads index texts whole, up to this size.
constexpr size_t kMaxIndexText = 0x200000;

struct ReleaseFile {
  std::u16string folder;  // relative folder, '\' separated, ending in '\' or empty
  std::u16string name;
  std::u16string hostPath;  // Windows path of the source file
};

struct Options {
  std::string src, out;
  std::u16string channel = u"rmobile";
  std::u16string indexName;
  int32_t tryNo = kDefaultTryNo;
  int32_t version = 1;
  int level = kDefaultLevel;
  std::string signingKey;   // host path of the private key; empty: unsigned
  int64_t expiresDays = 0;  // 0: no expiry
};

// What stops a release: the thing (a file, a name, an index; may be empty) and what is wrong.
class ReleaseError {
 public:
  ReleaseError(std::string what, std::string why)
      : m_what(std::move(what)), m_why(std::move(why)) {}
  const std::string& What() const { return m_what; }
  const std::string& Why() const { return m_why; }

 private:
  std::string m_what, m_why;
};

std::string Utf8(const std::u16string& text) { return win::Utf16ToUtf8(text); }

bool IsServerNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' ||
         c == u'_';
}

// The text in the ANSI code page; false when some character has no form there.
bool ToAnsi(const std::u16string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  win::BOOL usedDefault = win::FALSE;
  int n = win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, &usedDefault);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  n = win::WideCharToMultiByte(win::CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                               out->data(), n, nullptr, &usedDefault);
  return n > 0 && !usedDefault;
}

// A file or folder name the indexes can carry: no control characters, no white space at either
// end (the client trims lines), representable in the machine's ANSI code page, and one the
// client installs (BrokenNameRule: it drops an item with any other name).
void CheckName(const std::u16string& relative, const std::u16string& name) {
  const std::string where = Utf8(relative + name);
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7f)
      throw ReleaseError(where, "a name with a control character cannot be indexed");
  }
  auto blank = [](char16_t c) {
    return c == u' ' || c == 0xa0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200b);
  };
  if (blank(name.front()) || blank(name.back()))
    throw ReleaseError(where, "a name that begins or ends with white space cannot be indexed");
  if (const char* rule = BrokenNameRule(name))
    throw ReleaseError(where, std::string("the name ") + rule + ": clients would not install it");
  std::string ansi;
  if (!ToAnsi(name, &ansi)) {
    throw ReleaseError(where, "the name has characters that code page " +
                                  std::to_string(win::GetACP()) + " cannot hold");
  }
}

// Every file under folder (a Windows path), depth first, each folder's entries in the order of
// their case-folded names.
void Walk(const std::u16string& root, const std::u16string& relative,
          std::vector<ReleaseFile>* files) {
  std::u16string folder = root + u"\\" + relative;
  win::WIN32_FIND_DATAW data{};
  win::ScopedFind find(win::FindFirstFileW((folder + u"*").c_str(), &data));
  if (!find.Valid()) {
    if (win::GetLastError() == win::ERROR_FILE_NOT_FOUND) return;
    throw ReleaseError(HostPathOf(folder), "cannot be listed");
  }
  struct Entry {
    std::u16string name;
    bool folder;
  };
  std::vector<Entry> entries;
  do {
    std::u16string name(data.cFileName);
    if (name == u"." || name == u"..") continue;
    entries.push_back({name, (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (win::FindNextFileW(find.Get(), &data));
  find.Reset();
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    std::u16string fa = win::FoldCase(a.name), fb = win::FoldCase(b.name);
    return fa != fb ? fa < fb : a.name < b.name;
  });
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    CheckName(relative, e.name);
    if (i > 0 && win::FoldCase(entries[i - 1].name) == win::FoldCase(e.name)) {
      throw ReleaseError(Utf8(relative + entries[i - 1].name) + " and " + Utf8(relative + e.name),
                         "differ only in case: the client's file system cannot keep both");
    }
    if (e.folder)
      Walk(root, relative + e.name + u"\\", files);
    else
      files->push_back({relative, e.name, folder + e.name});
  }
}

std::string ReadAll(const ReleaseFile& file) {
  const std::string where = Utf8(file.folder + file.name);
  win::ScopedHandle handle(win::CreateFileW(file.hostPath.c_str(), win::GENERIC_READ,
                                            win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                            win::FILE_ATTRIBUTE_NORMAL, nullptr));
  win::LARGE_INTEGER length{};
  if (!handle.Valid() || !win::GetFileSizeEx(handle.Get(), &length))
    throw ReleaseError(where, "cannot be read");
  if (static_cast<uint64_t>(length.QuadPart) > kMaxUnpackedSize)
    throw ReleaseError(where, "is larger than the 64 MiB the client unpacks");
  std::string bytes(static_cast<size_t>(length.QuadPart), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    win::DWORD got = 0;
    if (!win::ReadFile(handle.Get(), bytes.data() + done,
                       static_cast<win::DWORD>(bytes.size() - done), &got, nullptr) ||
        got == 0) {
      throw ReleaseError(where, "cannot be read");
    }
    done += got;
  }
  return bytes;
}

std::string Pack(const std::string& bytes, int level) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                level) != Z_OK) {
    throw ReleaseError("", "zlib could not compress");
  }
  packed.resize(size);
  return packed;
}

// Writes bytes to path anew, making its folders.
void WriteAll(const std::u16string& path, const std::string& bytes) {
  if (!WriteWholeFile(path, bytes)) throw ReleaseError(HostPathOf(path), "cannot be written");
}

// An index text in the ANSI code page, within what the client reads.
std::string IndexBytes(const std::u16string& text, const std::string& what) {
  std::string bytes;
  if (!ToAnsi(text, &bytes)) throw ReleaseError(what, "cannot be written in the ANSI code page");
  if (bytes.size() > kMaxIndexText)
    throw ReleaseError(what,
                       "would exceed the 2 MiB the client reads: split the release into folders");
  return bytes;
}

// The server file name of an item: its number in the sub-index and its name reduced to
// lower-case ASCII.
std::u16string ServerFileName(size_t number, const std::u16string& name) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%04zu_", number);
  std::u16string out = win::Utf8ToUtf16(prefix);
  for (size_t i = 0; i < name.size() && i < 64; ++i) {
    char16_t c = name[i] >= u'A' && name[i] <= u'Z' ? static_cast<char16_t>(name[i] + 32) : name[i];
    out += IsServerNameChar(c) ? c : u'_';
  }
  return out + u".z";
}

std::u16string Number(int64_t value) { return win::Utf8ToUtf16(std::to_string(value)); }

// Adds this release's channel to the version facts under OUT, keeping other channels and the
// roll-out, and writes the answer file anew.
void WriteVrsInfo(const std::u16string& out, const Options& options, const std::u16string& crc) {
  IniFile info;
  std::string error;
  if (!LoadVrsInfo(out, &info, &error)) throw ReleaseError("", error);
  info.SetValue(options.channel, u"v", options.indexName);
  info.SetValue(options.channel, u"c", crc);
  info.SetValue(options.channel, u"try", Number(options.tryNo));
  info.SetValue(options.channel, u"version", Number(options.version));
  if (!SaveVrsInfoAndAnswer(out, info, &error)) throw ReleaseError("", error);
}

// The SHA-256 text of bytes, as the client compares it.
std::u16string Sha256TextOf(const std::string& bytes) {
  uint8_t digest[kSha256Size];
  if (!BufferSha256(bytes.data(), bytes.size(), digest))
    throw ReleaseError("", "SHA-256 could not be computed");
  return Sha256Text(digest);
}

void Publish(const Options& options) {
  // The key is read before anything is written: a release that cannot be signed is not made.
  RReleaseSigner signer;
  std::string keyError;
  const bool sign = !options.signingKey.empty();
  if (sign && !LoadSigningKey(options.signingKey, &signer, &keyError))
    throw ReleaseError(options.signingKey, keyError);
  const std::u16string src = WindowsPathOf(options.src);
  const std::u16string out = WindowsPathOf(options.out);
  const win::DWORD attributes = win::GetFileAttributesW(src.c_str());
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    throw ReleaseError(options.src, "is not a folder");

  std::vector<ReleaseFile> files;
  Walk(src, u"", &files);
  if (files.empty()) throw ReleaseError(options.src, "holds no files");

  // Groups: the top-level files first, then one per top-level folder in name order.
  std::map<std::u16string, std::vector<const ReleaseFile*>> byTop;
  for (const ReleaseFile& f : files) {
    const size_t slash = f.folder.find(u'\\');
    byTop[win::FoldCase(slash == std::u16string::npos ? u"" : f.folder.substr(0, slash + 1))]
        .push_back(&f);
  }
  std::vector<std::vector<const ReleaseFile*>> groups;
  for (auto& [key, members] : byTop) groups.push_back(std::move(members));

  const std::u16string base =
      out + (options.channel == u"rmobile" ? u"\\rmobile\\bin\\" : u"\\rmobile_apk\\bin\\") +
      Number(options.tryNo) + u"\\";
  std::u16string top = u"[info]\r\nv=" + Number(options.version) + u"\r\nc=" +
                       Number(static_cast<int64_t>(groups.size())) + u"\r\n";
  if (options.expiresDays > 0)
    top += u"expires=" + Number(UtcSecondsNow() + options.expiresDays * 86400) + u"\r\n";
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::u16string p = Number(static_cast<int64_t>(g)) + u"/";
    const std::u16string folder = base + Number(static_cast<int64_t>(g)) + u"\\";
    std::u16string sub;
    for (size_t i = 0; i < groups[g].size(); ++i) {
      const ReleaseFile& f = *groups[g][i];
      const std::string bytes = ReadAll(f);
      const std::string packed = Pack(bytes, options.level);
      const std::u16string sfn = ServerFileName(i, f.name);
      WriteAll(folder + sfn, packed);
      sub += u"[" + f.folder + f.name + u"]\r\nFN=" + f.name + u"\r\n";
      if (!f.folder.empty()) sub += u"LP=" + f.folder + u"\r\n";
      sub += u"C=" + ItemCrcText(Crc32Update(0, bytes.data(), bytes.size())) + u"\r\nSFN=" + sfn +
             u"\r\nFS=" + Number(static_cast<int64_t>(bytes.size())) + u"\r\nSFS=" +
             Number(static_cast<int64_t>(packed.size())) + u"\r\n";
      if (sign) sub += u"H=" + Sha256TextOf(bytes) + u"\r\n";
    }
    const std::string subBytes = IndexBytes(sub, "sub-index " + Utf8(p));
    // The client checks the unpacked sub-index, stored as "index.txt", by its named-file MD5.
    std::u16string md5 = BufferMd5Text(subBytes.data(), subBytes.size()) + u"index.txt";
    const std::string md5Input = Utf8(md5);
    md5 = BufferMd5Text(md5Input.data(), md5Input.size());
    WriteAll(folder + md5, Pack(subBytes, options.level));
    top += u"p" + Number(static_cast<int64_t>(g)) + u"=" + p + u"\r\nm" +
           Number(static_cast<int64_t>(g)) + u"=" + md5 + u"\r\n";
    if (sign)
      top += u"h" + Number(static_cast<int64_t>(g)) + u"=" + Sha256TextOf(subBytes) + u"\r\n";
  }
  // The top index and the answer's facts last, so that what they name is there before them.
  const std::string topPacked = Pack(IndexBytes(top, "the top index"), options.level);
  WriteAll(base + options.indexName + u".dat", topPacked);
  const std::u16string signaturePath = base + options.indexName + u".dat.sig";
  if (sign) {
    std::string signature;
    if (!signer.Sign(topPacked.data(), topPacked.size(), &signature))
      throw ReleaseError(options.signingKey, "the top index could not be signed");
    WriteAll(signaturePath, signature);
  } else if (!win::DeleteFileW(signaturePath.c_str()) &&
             win::GetLastError() != win::ERROR_FILE_NOT_FOUND) {
    throw ReleaseError(HostPathOf(signaturePath),
                       "an earlier release's signature cannot be removed");
  }
  WriteVrsInfo(out, options, ContainerCrcText(Crc32Update(0, topPacked.data(), topPacked.size())));
  std::printf("published %zu files in %zu sub-indexes: %s, container CRC %s%s\n", files.size(),
              groups.size(), HostPathOf(base + options.indexName + u".dat").c_str(),
              Utf8(ContainerCrcText(Crc32Update(0, topPacked.data(), topPacked.size()))).c_str(),
              sign ? ", signed" : "");
}

void PrintReleaseHelp() {
  std::printf(
      "usage: rpublish release SRC OUT [--channel rmobile|index_apk] [--try N] [--level L]\n"
      "                        [--index-name NAME] [--version V] [--sign KEY [--expires DAYS]]\n\n"
      "Publishes the release files in the folder SRC (laid out as they are installed beside the\n"
      "library) for one channel into the server tree OUT:\n"
      "  OUT/rmobile/bin/N/NAME.dat  top index (index_apk: OUT/rmobile_apk/bin/N/NAME.dat)\n"
      "  OUT/.../K/<md5>             sub-index K: the top-level files, then one per folder\n"
      "  OUT/.../K/NNNN_<name>.z     one container per file\n"
      "  OUT/vrsinfo.ini             index name and container CRC per channel, for rserver\n"
      "  OUT/vrsanswer.dat           the version-check answer with the tree's roll-out (see\n"
      "                              'rpublish answer'), for a static server\n"
      "Options:\n"
      "  --channel C     rmobile (program files, the default) or index_apk (package set)\n"
      "  --try N         try number of the server folder (default 1509, the client's own)\n"
      "  --level L       zlib level 0 to 9 (default 9)\n"
      "  --index-name X  name of the top index (default: index for rmobile, index_apk)\n"
      "  --version V     the index version; clients skip an index older than the one they\n"
      "                  installed last, so raise it with every release (default 1)\n"
      "  --sign KEY      sign the release with the private key KEY ('rpublish keygen'): the\n"
      "                  SHA-256 of every file (H) and sub-index (h<i>) goes into the index\n"
      "                  above it, and NAME.dat.sig beside the top index signs its container;\n"
      "                  clients built with the public key install nothing else\n"
      "  --expires DAYS  with --sign: clients with the key refuse the top index DAYS days from\n"
      "                  now (1 to 3650), so an old signed release cannot be served for ever\n"
      "Files are compared by CRC. File names must fit the machine's ANSI code page, carry no\n"
      "control characters nor white space at either end, and differ in more than case; file\n"
      "and folder names must be ones Windows keeps as written (no device name such as CON or\n"
      "nul.txt, none of < > : \" / \\ | ? *, no trailing dot), which clients install. Files\n"
      "of earlier releases under OUT stay; the new top index names only its own. The same\n"
      "input gives the same output, but for a signature and an expiry.\n");
}

}  // namespace

int CmdRelease(const Args& args) {
  if (rtool::WantsHelp(args)) {
    PrintReleaseHelp();
    return rtool::kExitOk;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--channel", 1},
                      {"--try", 1},
                      {"--level", 1},
                      {"--index-name", 1},
                      {"--version", 1},
                      {"--sign", 1},
                      {"--expires", 1}}))
    return rtool::kExitUsage;
  Options options;
  int64_t tryNo = options.tryNo, level = options.level, version = options.version;
  if (!IntegerOption(a, "--try", 1, 0x7fffffff, &tryNo) ||
      !IntegerOption(a, "--level", 0, 9, &level) ||
      !IntegerOption(a, "--version", 0, 0x7fffffff, &version) ||
      !IntegerOption(a, "--expires", 1, 3650, &options.expiresDays))
    return rtool::kExitUsage;
  for (const auto& values : a.All("--sign")) options.signingKey = values[0];
  if (options.expiresDays > 0 && options.signingKey.empty())
    return rtool::UsageError("", "--expires goes with --sign: only a signed expiry holds");
  options.tryNo = static_cast<int32_t>(tryNo);
  options.level = static_cast<int>(level);
  options.version = static_cast<int32_t>(version);
  for (const auto& values : a.All("--channel")) {
    if (values[0] != "rmobile" && values[0] != "index_apk")
      return rtool::UsageError(values[0], "--channel takes rmobile or index_apk");
    options.channel = win::Utf8ToUtf16(values[0]);
  }
  for (const auto& values : a.All("--index-name")) {
    const std::u16string name = win::Utf8ToUtf16(values[0]);
    if (name.empty() || name.size() > 64 ||
        !std::all_of(name.begin(), name.end(), IsServerNameChar))
      return rtool::UsageError(values[0],
                               "--index-name takes 1 to 64 of a-z, 0-9, '.', '-' and '_'");
    options.indexName = name;
  }
  if (a.Words().size() != 2) return rtool::UsageError("", "takes SRC and OUT");
  options.src = a.Words()[0];
  options.out = a.Words()[1];
  if (options.indexName.empty())
    options.indexName = options.channel == u"rmobile" ? u"index" : u"index_apk";
  try {
    Publish(options);
  } catch (const ReleaseError& e) {
    return rtool::Fail(e.What(), e.Why());
  }
  return rtool::kExitOk;
}

}  // namespace rpublish
