// rpublish verify: a published tree checked end to end against the publisher's public key, the
// way a client that holds the key checks what it fetches: for every channel of vrsinfo.ini the
// top index's signature and container CRC, its expiry, every sub-index's MD5 and SHA-256 and
// every item's unpacked size, CRC and SHA-256. The tree is a folder or a base URL fetched over
// HTTP; the first thing wrong is named.
#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/number.h"
#include "formats/checksum.h"
#include "formats/container.h"
#include "formats/ini_file.h"
#include "formats/release_crypto.h"
#include "util/ansi_text.h"
#include "util/ascii_case.h"
#include "util/sys_util.h"
#include "verbs.h"
#include "version_answer.h"
#include "win/text.h"

namespace rpublish {

namespace {

// What stops a verification: the file (relative to the tree) and what is wrong with it.
struct VerifyError {
  std::string what, why;
};

// Where the tree's files come from. Fetch gives the bytes of the file at a relative path
// ('/'-separated) when it has at most limit of them.
class TreeSource {
 public:
  virtual ~TreeSource() = default;
  virtual bool Fetch(const std::string& relative, uint64_t limit, std::string* bytes,
                     std::string* why) = 0;
};

class FolderSource : public TreeSource {
 public:
  explicit FolderSource(std::u16string root) : m_root(std::move(root)) {}
  bool Fetch(const std::string& relative, uint64_t limit, std::string* bytes,
             std::string* why) override {
    std::u16string path = m_root + u"\\" + win::Utf8ToUtf16(relative);
    for (char16_t& c : path) {
      if (c == u'/') c = u'\\';
    }
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    if (!ReadFileBytes(path, limit, &data, &size, why)) {
      if (why->rfind("is larger", 0) == 0) *why = "is larger than the client accepts";
      return false;
    }
    bytes->assign(reinterpret_cast<const char*>(data.get()), size);
    return true;
  }

 private:
  std::u16string m_root;
};

// GETs base + "/" + relative with libcurl, as the client's downloads do (redirects followed),
// the body bounded by limit; anything but status 200 is a failure here.
class UrlSource : public TreeSource {
 public:
  explicit UrlSource(std::string base) : m_base(std::move(base)) {
    while (!m_base.empty() && m_base.back() == '/') m_base.pop_back();
  }
  bool Fetch(const std::string& relative, uint64_t limit, std::string* bytes,
             std::string* why) override {
    struct Body {
      std::string* bytes;
      uint64_t limit;
      bool tooLong = false;
    } body{bytes, limit};
    bytes->clear();
    CURL* curl = curl_easy_init();
    if (!curl) {
      *why = "no transfer handle";
      return false;
    }
    const std::string url = m_base + "/" + relative;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char* data, size_t size, size_t count, void* context) -> size_t {
          auto* b = static_cast<Body*>(context);
          const size_t n = size * count;
          if (b->bytes->size() + n > b->limit) {
            b->tooLong = true;
            return 0;
          }
          b->bytes->append(data, n);
          return n;
        });
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (body.tooLong) {
      *why = "is larger than the client accepts";
      return false;
    }
    if (code != CURLE_OK) {
      *why = std::string("cannot be fetched: ") + curl_easy_strerror(code);
      return false;
    }
    if (status != 200) {
      *why = "answers HTTP status " + std::to_string(status);
      return false;
    }
    return true;
  }

 private:
  std::string m_base;
};

std::string Utf8(const std::u16string& text) { return win::Utf16ToUtf8(text); }

// What a verification saw, for the closing line of a channel.
struct Tally {
  size_t subIndexes = 0;
  size_t items = 0;
};

class TreeVerifier {
 public:
  TreeVerifier(TreeSource& source, const RReleaseKey& key, int64_t now)
      : m_source(source), m_key(key), m_now(now) {}

  std::string Fetch(const std::string& relative, uint64_t limit) {
    std::string bytes, why;
    if (!m_source.Fetch(relative, limit, &bytes, &why)) throw VerifyError{relative, why};
    return bytes;
  }

  // An index text (a container's unpacked bytes) read as the client reads it.
  static IniFile ParseIndex(const std::string& relative, const std::string& text) {
    IniFile ini;
    if (!ini.Parse(AnsiToWide(text))) throw VerifyError{relative, "does not read as an index file"};
    return ini;
  }

  static std::string Unpack(const std::string& relative, const std::string& packed,
                            std::optional<uint64_t> exactSize = std::nullopt) {
    std::unique_ptr<uint8_t[]> out;
    size_t size = 0;
    if (!UnpackContainer(packed.data(), packed.size(), 0, &out, &size, exactSize)) {
      throw VerifyError{relative, exactSize ? "does not unpack to its declared " +
                                                  std::to_string(*exactSize) + " bytes"
                                            : "does not unpack"};
    }
    return std::string(reinterpret_cast<const char*>(out.get()), size);
  }

  static std::string Sha256Of(const std::string& bytes) {
    uint8_t digest[kSha256Size];
    if (!BufferSha256(bytes.data(), bytes.size(), digest)) throw VerifyError{"", "SHA-256 failed"};
    return Utf8(Sha256Text(digest));
  }

  // The channel whose top index vrsinfo.ini names: "<folder>/bin/<try>/<name>.dat".
  Tally VerifyChannel(const std::string& folder, const IniFile& info,
                      const std::u16string& channel) {
    const std::string name = Utf8(info.GetString(channel, u"v", u""));
    const std::string tryNo = Utf8(info.GetString(channel, u"try", u"1509"));
    const std::string base = folder + "/bin/" + tryNo + "/";
    const std::string top = base + name + ".dat";
    if (name.empty()) throw VerifyError{Utf8(kVrsInfoName), "names no index for " + Utf8(channel)};
    const std::string packed = Fetch(top, kMaxContainerSize);
    // One byte more than a signature shows one that is too long without reading all of it.
    const std::string signature = Fetch(top + ".sig", kReleaseSignatureSize + 1);
    if (signature.size() != kReleaseSignatureSize) {
      throw VerifyError{top + ".sig",
                        signature.size() > kReleaseSignatureSize
                            ? "is longer than a signature"
                            : "is " + std::to_string(signature.size()) + " bytes, not a signature"};
    }
    if (!VerifyReleaseSignature(m_key, packed.data(), packed.size(), signature.data(),
                                signature.size())) {
      throw VerifyError{top, "is not signed by this key"};
    }
    const std::u16string crc = ContainerCrcText(Crc32Update(0, packed.data(), packed.size()));
    if (!win::EqualsNoCase(crc, info.GetString(channel, u"c", u""))) {
      throw VerifyError{top, "has container CRC " + Utf8(crc) + ", the version answer says " +
                                 Utf8(info.GetString(channel, u"c", u""))};
    }
    const IniFile index = ParseIndex(top, Unpack(top, packed));
    if (const char16_t* expires = index.GetString(u"info", u"expires", nullptr)) {
      int64_t at = 0;
      if (!rtool::ParseInteger(Utf8(expires), 0, INT64_MAX, &at))
        throw VerifyError{top, "has an expiry that is no time: " + Utf8(expires)};
      if (at < m_now) throw VerifyError{top, "expired at " + std::to_string(at)};
    }
    Tally tally;
    VerifySubIndexes(base, "", index, top, 0, &tally);
    return tally;
  }

 private:
  void VerifySubIndexes(const std::string& base, const std::string& remote, const IniFile& index,
                        const std::string& where, int depth, Tally* tally) {
    if (depth > 16) throw VerifyError{where, "nests sub-indexes deeper than the client fetches"};
    const int32_t count = index.GetInt(u"info", u"c", 0);
    for (int32_t i = 0; i < count; ++i) {
      const std::u16string n = win::Utf8ToUtf16(std::to_string(i));
      std::u16string p = index.GetString(u"info", u"p" + n, u"");
      AsciiLowerInPlace(&p);
      if (win::EqualsNoCase(p, u"oem/") || win::EqualsNoCase(p, u"lang/")) continue;
      const std::string m = Utf8(index.GetString(u"info", u"m" + n, u""));
      const std::string h = Utf8(index.GetString(u"info", u"h" + n, u""));
      const std::string relative = base + remote + Utf8(p) + m;
      if (h.empty())
        throw VerifyError{where, "gives no h" + Utf8(n) + " for sub-index " + relative};
      const std::string text = Unpack(relative, Fetch(relative, kMaxContainerSize));
      const std::string named = Utf8(BufferMd5Text(text.data(), text.size())) + "index.txt";
      const std::string md5 = Utf8(BufferMd5Text(named.data(), named.size()));
      if (!win::EqualsNoCase(win::Utf8ToUtf16(md5), win::Utf8ToUtf16(m)))
        throw VerifyError{relative, "has MD5 text " + md5 + ", its index says " + m};
      const std::string sha = Sha256Of(text);
      if (sha != h) throw VerifyError{relative, "has SHA-256 " + sha + ", its index says " + h};
      ++tally->subIndexes;
      const IniFile sub = ParseIndex(relative, text);
      if (depth == 0) VerifyItems(base + remote + Utf8(p), relative, sub, tally);
      VerifySubIndexes(base, remote + Utf8(p), sub, relative, depth + 1, tally);
    }
  }

  // The items of a first-level sub-index, below the folder of their sub-index.
  void VerifyItems(const std::string& folder, const std::string& where, const IniFile& sub,
                   Tally* tally) {
    for (const auto& [section, keys] : sub.Sections()) {
      const auto value = [&keys = keys](const char16_t* key) {
        auto found = keys.find(key);
        return found == keys.end() ? std::u16string() : found->second;
      };
      const std::u16string crc = value(u"c"), sfn = value(u"sfn");
      if (crc.empty() || sfn.empty()) continue;  // not an item, as the client reads it
      const std::string relative = folder + Utf8(value(u"rp") + sfn);
      const std::string sha256 = Utf8(value(u"h"));
      if (sha256.empty()) throw VerifyError{where, "gives no H for item " + Utf8(section)};
      int64_t size = 0;
      if (!rtool::ParseInteger(Utf8(value(u"fs")), 0, INT32_MAX, &size))
        throw VerifyError{where, "gives no size (FS) for item " + Utf8(section)};
      const std::string bytes =
          Unpack(relative, Fetch(relative, kMaxContainerSize), static_cast<uint64_t>(size));
      const std::u16string actual = ItemCrcText(Crc32Update(0, bytes.data(), bytes.size()));
      if (actual != crc)
        throw VerifyError{relative, "has CRC " + Utf8(actual) + ", its index says " + Utf8(crc)};
      const std::string sha = Sha256Of(bytes);
      if (sha != sha256)
        throw VerifyError{relative, "has SHA-256 " + sha + ", its index says " + sha256};
      ++tally->items;
    }
  }

  TreeSource& m_source;
  const RReleaseKey& m_key;
  int64_t m_now;
};

void PrintVerifyHelp() {
  std::printf(
      "usage: rpublish verify OUT|URL --key PUB [--at SECONDS]\n\n"
      "Checks the published tree in the folder OUT, or served at the base URL (http:// or\n"
      "https://, fetched as a client fetches it), as a client that holds the public key PUB\n"
      "(rpublish keygen's BASE.pub, or a file of its base64 line) checks what it installs. For\n"
      "every channel that vrsinfo.ini names: the top index's signature (<name>.dat.sig) under\n"
      "PUB, its container CRC against the version answer's, its expiry; every sub-index's MD5\n"
      "name and SHA-256 (h<i>); every item's unpacked size, CRC and SHA-256 (H). Prints one line\n"
      "per channel. --at checks the expiry as of that time (UTC seconds; default now).\n"
      "Exit status: 0 when everything verifies, 1 naming the first thing that does not.\n");
}

}  // namespace

int CmdVerify(const Args& args) {
  if (rtool::WantsHelp(args)) {
    PrintVerifyHelp();
    return rtool::kExitOk;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {{"--key", 1}, {"--at", 1}})) return rtool::kExitUsage;
  if (a.Words().size() != 1) return rtool::UsageError("", "takes OUT or URL");
  if (a.All("--key").empty()) return rtool::UsageError("", "--key PUB is required");
  int64_t now = UtcSecondsNow();
  if (!IntegerOption(a, "--at", 0, INT64_MAX, &now)) return rtool::kExitUsage;
  const std::string keyFile = a.All("--key").back()[0];
  std::unique_ptr<uint8_t[]> keyBytes;
  size_t keySize = 0;
  std::string error;
  RReleaseKey key;
  if (!ReadFileBytes(WindowsPathOf(keyFile), 64 * 1024, &keyBytes, &keySize, &error))
    return rtool::Fail(keyFile, error);
  if (!ParseReleaseKey(std::string(reinterpret_cast<const char*>(keyBytes.get()), keySize), &key))
    return rtool::Fail(keyFile, "holds no P-256 public key");

  const std::string tree = a.Words()[0];
  std::unique_ptr<TreeSource> source;
  if (tree.rfind("http://", 0) == 0 || tree.rfind("https://", 0) == 0)
    source = std::make_unique<UrlSource>(tree);
  else
    source = std::make_unique<FolderSource>(WindowsPathOf(tree));
  TreeVerifier verifier(*source, key, now);
  try {
    const std::string infoName = Utf8(kVrsInfoName);
    const std::string infoText = verifier.Fetch(infoName, 0x200000);
    IniFile info = TreeVerifier::ParseIndex(infoName, infoText);
    int channels = 0;
    for (const auto& [channel, folder] :
         {std::pair<std::u16string, std::string>{u"rmobile", "rmobile"},
          std::pair<std::u16string, std::string>{u"index_apk", "rmobile_apk"}}) {
      if (!info.GetString(channel, u"v", nullptr)) continue;
      const Tally tally = verifier.VerifyChannel(folder, info, channel);
      std::printf("verified %s: signed top index, %zu sub-indexes, %zu items\n",
                  Utf8(channel).c_str(), tally.subIndexes, tally.items);
      ++channels;
    }
    if (channels == 0) return rtool::Fail(infoName, "names no channel");
  } catch (const VerifyError& e) {
    return rtool::Fail(e.what, e.why);
  }
  return rtool::kExitOk;
}

}  // namespace rpublish
