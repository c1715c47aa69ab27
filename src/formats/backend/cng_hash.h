// A hash object of CNG's, for the digests of the Windows build (MD5 and SHA-256): each digest's
// State derives from RCngHash.
#pragma once

// windows.h first: bcrypt.h takes its types from it.
#include <windows.h>

#include <bcrypt.h>

#include <cstddef>
#include <cstdint>
#include <new>

struct RCngHash {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

// A new State (an RCngHash) of algorithm; null when CNG refuses one or memory ran out.
template <class State>
State* NewCngHash(LPCWSTR algorithm) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0))) return nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return nullptr;
  }
  State* state = new (std::nothrow) State;
  if (!state) {
    ::BCryptDestroyHash(hash);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return nullptr;
  }
  state->alg = alg;
  state->hash = hash;
  return state;
}

// Frees what NewCngHash made (null is harmless).
template <class State>
void DeleteCngHash(State* state) {
  if (!state) return;
  ::BCryptDestroyHash(state->hash);
  ::BCryptCloseAlgorithmProvider(state->alg, 0);
  delete state;
}

// Hashes length bytes; false when CNG refused them.
inline bool CngHashData(const RCngHash& state, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // CNG takes at most 4 GiB - 1 bytes a call.
  while (length > 0) {
    const ULONG slice = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
    if (!BCRYPT_SUCCESS(::BCryptHashData(state.hash, const_cast<PUCHAR>(bytes), slice, 0)))
      return false;
    bytes += slice;
    length -= slice;
  }
  return true;
}
