// What the publisher signs a release with: the private key file of 'rpublish keygen', loaded
// for 'rpublish release --sign'.
#pragma once

#include <string>

#include "formats/release_signing.h"

namespace rpublish {

// Loads the private key at the host path; false with *error set (for "PATH: ERROR") when the
// file cannot be read or holds no unencrypted P-256 private key.
bool LoadSigningKey(const std::string& path, RReleaseSigner* signer, std::string* error);

}  // namespace rpublish
