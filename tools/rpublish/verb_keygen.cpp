// rpublish keygen: the publisher's key pair, whose public half a client build carries
// (RC_RELEASE_KEYS) and whose private half signs releases (release --sign).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "signing.h"
#include "verbs.h"

namespace rpublish {

namespace {

// The most a key file may hold.
constexpr uint64_t kMaxKeyFile = 64 * 1024;

// Writes bytes to a new file at the host path with the mode given; false with *error set when
// it exists already or cannot be written (a file left half-written is removed).
bool WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode,
                  std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = errno == EEXIST ? "exists already: a key is never overwritten" : std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      *error = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The mode is the one asked for whatever the umask took away from it.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    *error = std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

void PrintKeygenHelp() {
  std::printf(
      "usage: rpublish keygen BASE\n\n"
      "Makes a new ECDSA P-256 key pair for signing releases:\n"
      "  BASE.key  the private key (PEM, PKCS #8, not encrypted), readable by its owner only\n"
      "            (mode 0600); it signs with 'rpublish release --sign BASE.key'. Keep it off the\n"
      "            update servers.\n"
      "  BASE.pub  the public key (PEM), which a client build carries\n"
      "            (cmake -DRC_RELEASE_KEYS=BASE.pub) and 'rpublish verify --key' checks with\n"
      "and prints the public key as one base64 line (DER SubjectPublicKeyInfo), the form of the\n"
      "ReleaseKeys value under HKLM SOFTWARE\\Velbrook\\pocketdock\\UpdateDev for trials.\n"
      "Neither file may exist already.\n");
}

}  // namespace

bool LoadSigningKey(const std::string& path, RReleaseSigner* signer, std::string* error) {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  if (!ReadFileBytes(WindowsPathOf(path), kMaxKeyFile, &bytes, &size, error)) return false;
  if (!signer->Load(std::string(reinterpret_cast<const char*>(bytes.get()), size))) {
    *error = "holds no P-256 private key (a PEM key without a pass phrase, as keygen writes)";
    return false;
  }
  return true;
}

int CmdKeygen(const Args& args) {
  if (rtool::WantsHelp(args)) {
    PrintKeygenHelp();
    return rtool::kExitOk;
  }
  rtool::VerbArgs a;
  if (!a.Parse(args, {})) return rtool::kExitUsage;
  if (a.Words().size() != 1 || a.Words()[0].empty()) return rtool::UsageError("", "takes BASE");
  const std::string base = a.Words()[0];
  RReleaseSigner signer;
  RReleaseKey key;
  if (!signer.Generate() || !signer.PublicKey(&key))
    return rtool::Fail("", "the key pair could not be made");
  const std::string privatePem = signer.PrivatePem();
  if (privatePem.empty()) return rtool::Fail("", "the private key could not be written out");
  std::string error;
  // The public file first: when it cannot be made, no private key is left without its half.
  if (!WriteNewFile(base + ".pub", ReleaseKeyPem(key), 0644, &error))
    return rtool::Fail(base + ".pub", error);
  if (!WriteNewFile(base + ".key", privatePem, 0600, &error)) {
    ::unlink((base + ".pub").c_str());
    return rtool::Fail(base + ".key", error);
  }
  std::printf("%s\n", ReleaseKeyBase64(key).c_str());
  return rtool::kExitOk;
}

}  // namespace rpublish
