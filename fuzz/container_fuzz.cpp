// Fuzzes UnpackContainer against zlib's uncompress tried with output blocks of 1, 2, 4 ... 64
// MiB: both must accept the same inputs and give the same bytes. One difference is known and
// tolerated: libdeflate decodes the reserved length symbols 286 and 287 (as length 258), the
// reserved distance symbols 30 and 31, and the unused codeword of a one-symbol code, which
// zlib refuses with "invalid literal/length code" or "invalid distance code"; such streams come
// only from a deliberately malformed encoder.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/container.h"

namespace {

// zlib's verdict: Z_OK with the output, or its error and message.
int ZlibUnpack(const uint8_t* data, size_t size, std::vector<uint8_t>* out, const char** message) {
  for (uLong capacity = 0x100000;; capacity *= 2) {
    out->assign(capacity, 0);
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(capacity);
    int r = inflate(&z, Z_FINISH);
    *message = z.msg;
    uLong produced = z.total_out;
    inflateEnd(&z);
    if (r == Z_STREAM_END) {
      out->resize(produced);
      return Z_OK;
    }
    bool full = r == Z_BUF_ERROR && z.avail_out == 0;
    if (!full || capacity > 0x3200000) return r == Z_OK ? Z_BUF_ERROR : r;
  }
}

// The DEFLATE data wrapped as a container whose Adler-32 is that of what zlib unpacks from it
// (or of nothing when zlib refuses it), so that most inputs reach the decoders with a check
// value that matches: the libraries are not instrumented, so the fuzzer cannot find one.
std::vector<uint8_t> Wrap(const uint8_t* deflate, size_t size) {
  std::vector<uint8_t> out(0x100000);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(deflate);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_FINISH);
  uLong adler = adler32(1, out.data(), r == Z_STREAM_END ? static_cast<uInt>(z.total_out) : 0);
  inflateEnd(&z);
  std::vector<uint8_t> container = {0x78, 0x9C};
  container.insert(container.end(), deflate, deflate + size);
  for (int shift = 24; shift >= 0; shift -= 8)
    container.push_back(static_cast<uint8_t>(adler >> shift));
  return container;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  // The first byte chooses: odd, the rest is a whole container; even, DEFLATE data to wrap.
  if (inputSize == 0) return 0;
  std::vector<uint8_t> wrapped;
  const uint8_t* data = input + 1;
  size_t size = inputSize - 1;
  if ((input[0] & 1) == 0) {
    wrapped = Wrap(data, size);
    data = wrapped.data();
    size = wrapped.size();
  }
  std::unique_ptr<uint8_t[]> ours;
  size_t oursSize = 0;
  bool accepted = UnpackContainer(data, size, 0, &ours, &oursSize);
  std::vector<uint8_t> theirs;
  const char* message = nullptr;
  bool zlibAccepted = ZlibUnpack(data, size, &theirs, &message) == Z_OK;
  if (accepted && zlibAccepted) {
    if (oursSize != theirs.size() || std::memcmp(ours.get(), theirs.data(), oursSize) != 0)
      std::abort();
  } else if (accepted != zlibAccepted) {
    bool known = accepted && message &&
                 (std::strcmp(message, "invalid literal/length code") == 0 ||
                  std::strcmp(message, "invalid distance code") == 0);
    if (!known) std::abort();
  }
  return 0;
}
