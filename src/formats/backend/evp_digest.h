// A digest context of OpenSSL's, for the digests of the Linux build (MD5 and SHA-256): each
// digest's State derives from REvpDigest.
#pragma once

#include <openssl/evp.h>

#include <new>

struct REvpDigest {
  EVP_MD_CTX* ctx = nullptr;
};

// A new State (an REvpDigest) begun on type; null when OpenSSL refuses or memory ran out.
template <class State>
State* NewEvpDigest(const EVP_MD* type) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  State* state = EVP_DigestInit_ex(ctx, type, nullptr) == 1 ? new (std::nothrow) State : nullptr;
  if (!state) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  state->ctx = ctx;
  return state;
}

// Frees what NewEvpDigest made (null is harmless).
template <class State>
void DeleteEvpDigest(State* state) {
  if (!state) return;
  EVP_MD_CTX_free(state->ctx);
  delete state;
}
