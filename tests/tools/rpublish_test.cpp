// rpublish's format verbs against independent implementations of the same rules: zlib's crc32
// and compress/uncompress in this test, coreutils' md5sum for the MD5 texts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/release_crypto.h"
#include "support/temp_prefix.h"

namespace {

using Bytes = std::string;

class RpublishTest : public rctest::PrefixTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(Dir()); }
  std::string Dir() { return m_prefix.DriveC() + "pub/"; }
  std::string Put(const std::string& name, const Bytes& bytes) {
    std::ofstream(Dir() + name, std::ios::binary) << bytes;
    return Dir() + name;
  }
  Bytes Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Runs rpublish; returns its exit status, its standard output in *out.
  int Run(const std::string& args, std::string* out = nullptr) {
    return rctest::RunCommand(rctest::BuildPath("bin/rpublish") + " " + args + " 2>/dev/null", out);
  }
  std::string Md5sum(const std::string& path) {
    std::string out;
    EXPECT_EQ(rctest::RunCommand("md5sum '" + path + "'", &out), 0);
    return out.substr(0, 32);
  }
  static Bytes Random(size_t size, uint32_t seed, bool text) {
    std::mt19937 gen(seed);
    Bytes bytes(size, '\0');
    for (auto& b : bytes) b = text ? "abcdefgh \r\n=[]"[gen() % 14] : static_cast<char>(gen());
    return bytes;
  }
};

const size_t kSizes[] = {0, 1, 2, 4095, 4096, 153599, 153600, 153601, (1 << 20) + 3, 3 << 20};

TEST_F(RpublishTest, CrcAgreesWithZlib) {
  for (size_t size : kSizes) {
    Bytes data = Random(size, static_cast<uint32_t>(size), false);
    std::string file = Put("f.bin", data);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", crc);
    std::string out;
    ASSERT_EQ(Run("crc '" + file + "'", &out), 0) << size;
    EXPECT_EQ(out, std::to_string(crc) + "\n") << size;
    ASSERT_EQ(Run("crc --hex '" + file + "'", &out), 0) << size;
    EXPECT_EQ(out, std::string(hex) + "\n") << size;
  }
  EXPECT_EQ(Run("crc '" + Dir() + "missing'"), 1);
}

TEST_F(RpublishTest, Md5AgreesWithMd5sum) {
  for (size_t size : kSizes) {
    std::string file = Put("Index.TXT", Random(size, 7 + static_cast<uint32_t>(size), true));
    std::string fileMd5 = Md5sum(file);
    for (const std::string& name :
         {std::string(), std::string("index.dat"), std::string("Sub Dir.Txt")}) {
      std::string named = fileMd5 + (name.empty() ? "index.txt" : name);
      for (char& c : named) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string expected = Md5sum(Put("named.txt", named));
      std::string out;
      ASSERT_EQ(Run("md5 '" + file + "'" + (name.empty() ? "" : " --name '" + name + "'"), &out),
                0);
      EXPECT_EQ(out, expected + "\n") << size << " " << name;
    }
  }
  EXPECT_EQ(Run("md5 '" + Dir() + "missing'"), 1);
}

TEST_F(RpublishTest, PackAndUnpackRoundTripThroughZlib) {
  for (size_t size : kSizes) {
    Bytes data = Random(size, 3 + static_cast<uint32_t>(size), true);
    std::string in = Put("item.bin", data);
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(std::to_string(size) + " level " + std::to_string(level));
      ASSERT_EQ(
          Run("pack --level " + std::to_string(level) + " '" + in + "' '" + Dir() + "item.z'"), 0);
      Bytes packed = Get(Dir() + "item.z");
      Bytes back(size, '\0');
      uLongf backSize = static_cast<uLongf>(size);
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &backSize,
                           reinterpret_cast<const Bytef*>(packed.data()),
                           static_cast<uLong>(packed.size())),
                Z_OK);
      EXPECT_TRUE(back == data);
    }
    // A container made by zlib alone unpacks to the same bytes.
    uLongf packedSize = compressBound(static_cast<uLong>(size));
    Bytes packed(packedSize, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                        reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(size), 6),
              Z_OK);
    packed.resize(packedSize);
    std::string container = Put("zlib.z", packed);
    ASSERT_EQ(Run("unpack '" + container + "' '" + Dir() + "out.bin'"), 0) << size;
    EXPECT_TRUE(Get(Dir() + "out.bin") == data) << size;
  }
}

TEST_F(RpublishTest, UnpackRefusesWhatTheClientRefuses) {
  Bytes packed(200, '\0');
  uLongf packedSize = 200;
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>("index data index data"), 21, 9);
  packed.resize(packedSize);
  Bytes damaged = packed;
  damaged[damaged.size() - 1] ^= 1;  // the Adler-32
  EXPECT_EQ(Run("unpack '" + Put("bad.z", damaged) + "' '" + Dir() + "o'"), 1);
  EXPECT_EQ(
      Run("unpack '" + Put("cut.z", packed.substr(0, packed.size() - 3)) + "' '" + Dir() + "o'"),
      1);
  EXPECT_EQ(Run("unpack '" + Put("empty.z", "") + "' '" + Dir() + "o'"), 1);
  EXPECT_EQ(Run("unpack '" + Dir() + "missing.z' '" + Dir() + "o'"), 1);
  std::string message;
  rctest::RunCommand(
      rctest::BuildPath("bin/rpublish") + " unpack '" + Dir() + "bad.z' '" + Dir() + "o' 2>&1",
      &message);
  EXPECT_NE(message.find("does not unpack"), std::string::npos) << message;
}

TEST_F(RpublishTest, IniPrintsWhatTheClientReads) {
  std::string good =
      Put("index.txt",
          "[Files]\r\nB=2\r\na = x=y\r\n[Info]\r\nName=\xCB\xF7\xD2\xFD\r\n[files]\r\nC=3\r\n");
  std::string out;
  ASSERT_EQ(Run("ini '" + good + "'", &out), 0);
  EXPECT_EQ(out, "[files]\na=x=y\nb=2\nc=3\n[info]\nname=\u7D22\u5F15\n");

  std::string bad = Put("bad.txt", "[b]\nk=v\n[a]\nj=w\na remark\n[c]\nl=m\n");
  ASSERT_EQ(Run("ini '" + bad + "'", &out), 1);
  EXPECT_EQ(out, "[a]\nj=w\n[b]\nk=v\n");
  EXPECT_EQ(Run("ini '" + Put("none.txt", "no sections") + "'", &out), 1);
  EXPECT_EQ(out, "");
}

TEST_F(RpublishTest, HelpAndUsage) {
  for (const char* verb : {"crc", "md5", "pack", "unpack", "ini", "answer", "nginx"}) {
    std::string out;
    EXPECT_EQ(Run(std::string(verb) + " --help", &out), 0) << verb;
    EXPECT_NE(out.find(std::string("usage: rpublish ") + verb), std::string::npos) << verb;
    EXPECT_EQ(Run(verb), 2) << verb;
  }
  EXPECT_EQ(Run("--help"), 0);
  EXPECT_EQ(Run("sign x"), 2);
  EXPECT_EQ(Run("pack --level 10 a b"), 2);
  EXPECT_EQ(Run("crc --bogus x"), 2);
}

// The server block names the tree and its listen addresses as given; a value that nginx would
// read as more than one word (or as a variable) is refused rather than written into it.
TEST_F(RpublishTest, NginxBlockTakesOnlyPlainWords) {
  std::string out;
  ASSERT_EQ(Run("nginx '" + Dir() + "'", &out), 0);
  EXPECT_NE(out.find("    listen 80;\n    listen 8080;\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    root \"" + Dir().substr(0, Dir().size() - 1) + "\";\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(Run("nginx '" + Dir() + "' --answer-only --listen 127.0.0.1:9 --server-name up.example",
                &out),
            0);
  EXPECT_NE(out.find("    listen 127.0.0.1:9;\n    server_name up.example;\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("listen 80;"), std::string::npos) << out;

  struct Case {
    std::string args;
    int status;
  };
  const Case cases[] = {
      {"--listen '8080; include /etc/passwd'", 2},
      {"--listen '8080 default_server'", 2},
      {"--server-name 'a$host'", 2},
      {"--server-name 'a{b'", 2},
      {"--listen", 2},
      {"--bogus", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run("nginx '" + Dir() + "' " + c.args, &out), c.status);
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(Run("nginx '" + Dir() + "missing'", &out), 1);
  std::filesystem::create_directories(Dir() + "a$b");
  EXPECT_EQ(Run("nginx '" + Dir() + "a$b'", &out), 1);
  EXPECT_EQ(out, "");
}

// keygen's files: the private key readable by its owner only, never overwritten; the public
// key as PEM and as the printed base64 line, both reading as the same key.
TEST_F(RpublishTest, KeygenWritesTheKeyPairOnceAndPrintsThePublicLine) {
  const std::string base = Dir() + "publisher";
  std::string line;
  ASSERT_EQ(Run("keygen '" + base + "'", &line), 0);
  ASSERT_EQ(line.size(), 125u) << line;  // 124 characters and the newline
  RReleaseKey printed, filed;
  ASSERT_TRUE(ParseReleaseKey(line, &printed));
  ASSERT_TRUE(ParseReleaseKey(Get(base + ".pub"), &filed));
  EXPECT_EQ(std::memcmp(printed.point, filed.point, sizeof printed.point), 0);
  EXPECT_NE(Get(base + ".key").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((base + ".key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((base + ".pub").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  const Bytes key = Get(base + ".key");
  EXPECT_EQ(Run("keygen '" + base + "'"), 1) << "an existing key is never overwritten";
  EXPECT_TRUE(Get(base + ".key") == key);
}

// release --sign: H for the file, h0 and expires in the top index, the container's signature
// beside it; signing with what is no private key writes nothing; an unsigned release after it
// leaves no signature that no longer fits.
TEST_F(RpublishTest, ReleaseSignsTheTreeAndAnUnsignedOneRemovesTheSignature) {
  const std::string base = Dir() + "publisher";
  ASSERT_EQ(Run("keygen '" + base + "'"), 0);
  RReleaseKey key;
  ASSERT_TRUE(ParseReleaseKey(Get(base + ".pub"), &key));
  const Bytes content = "signed content\n";
  std::filesystem::create_directories(Dir() + "src");
  Put("src/a.txt", content);
  const std::string out = Dir() + "out", folder = out + "/rmobile/bin/1509/";
  EXPECT_EQ(Run("release '" + Dir() + "src' '" + out + "' --sign '" + base + ".pub'"), 1);
  EXPECT_FALSE(std::filesystem::exists(out)) << "a release that cannot be signed is not made";

  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(Run("release '" + Dir() + "src' '" + out + "' --version 3 --sign '" + base +
                ".key' --expires 30"),
            0);
  const auto unpack = [&](const std::string& path) {
    EXPECT_EQ(Run("unpack '" + path + "' '" + Dir() + "text'"), 0) << path;
    return Get(Dir() + "text");
  };
  const Bytes packedTop = Get(folder + "index.dat");
  const Bytes signature = Get(folder + "index.dat.sig");
  EXPECT_TRUE(VerifyReleaseSignature(key, packedTop.data(), packedTop.size(), signature.data(),
                                     signature.size()));
  const Bytes top = unpack(folder + "index.dat");
  const size_t m0 = top.find("m0="), h0 = top.find("h0="), expires = top.find("expires=");
  ASSERT_NE(m0, std::string::npos);
  ASSERT_NE(h0, std::string::npos) << top;
  ASSERT_NE(expires, std::string::npos) << top;
  const int64_t at = std::stoll(top.substr(expires + 8));
  EXPECT_GE(at, before + 30 * 86400);
  EXPECT_LE(at, before + 30 * 86400 + 60);
  const Bytes sub = unpack(folder + "0/" + top.substr(m0 + 3, 32));
  uint8_t digest[kSha256Size];
  ASSERT_TRUE(BufferSha256(sub.data(), sub.size(), digest));
  const std::u16string subSha = Sha256Text(digest);
  EXPECT_EQ(top.substr(h0 + 3, 64), std::string(subSha.begin(), subSha.end()));
  ASSERT_TRUE(BufferSha256(content.data(), content.size(), digest));
  const std::u16string itemSha = Sha256Text(digest);
  EXPECT_NE(sub.find("H=" + std::string(itemSha.begin(), itemSha.end()) + "\r\n"),
            std::string::npos)
      << sub;

  // verify takes the tree as the key signed it, and names the expiry at a later time.
  std::string said;
  const std::string verify = "verify '" + out + "' --key '" + base + ".pub'";
  EXPECT_EQ(Run(verify, &said), 0);
  EXPECT_EQ(said, "verified rmobile: signed top index, 1 sub-indexes, 1 items\n");
  EXPECT_EQ(rctest::RunCommand(rctest::BuildPath("bin/rpublish") + " " + verify + " --at " +
                                   std::to_string(at + 1) + " 2>&1",
                               &said),
            1);
  EXPECT_EQ(said,
            "rpublish verify: rmobile/bin/1509/index.dat: expired at " + std::to_string(at) + "\n");

  ASSERT_EQ(Run("release '" + Dir() + "src' '" + out + "' --version 4"), 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "index.dat.sig"));
  EXPECT_EQ(unpack(folder + "index.dat").find("h0="), std::string::npos);
}

}  // namespace
