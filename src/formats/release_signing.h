// The publisher's side of a signed release: a new key pair, and signatures made with its
// private half. Only the Linux build has it (the publisher is a Linux program); it uses
// OpenSSL's libcrypto. Signatures are in the raw r || s form that release_crypto.h checks.
//
// An RReleaseSigner is one loaded private key, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/release_crypto.h"

class RReleaseSigner {
 public:
  RReleaseSigner() = default;
  ~RReleaseSigner();
  RReleaseSigner(const RReleaseSigner&) = delete;
  RReleaseSigner& operator=(const RReleaseSigner&) = delete;

  // A new P-256 key pair in place of what the signer held; false when the provider failed.
  bool Generate();
  // Takes the private key from its PEM text (PKCS #8 or the SEC 1 "EC PRIVATE KEY" form, not
  // encrypted); false, holding nothing, when the text holds no P-256 private key.
  bool Load(const std::string& pem);
  bool Loaded() const { return m_key != nullptr; }

  // The private key as unencrypted PKCS #8 PEM text; empty when nothing is loaded.
  std::string PrivatePem() const;
  // The public half; false when nothing is loaded.
  bool PublicKey(RReleaseKey* key) const;
  // Signs the SHA-256 digest: *signature gets kReleaseSignatureSize bytes. False when nothing
  // is loaded or the provider failed.
  bool SignDigest(const uint8_t digest[kSha256Size], std::string* signature) const;
  // The same over the SHA-256 of length bytes of data.
  bool Sign(const void* data, size_t length, std::string* signature) const;

 private:
  void* m_key = nullptr;  // EVP_PKEY
};
