// Protection of private keys inside store records ("key at rest").
//
// The stored form of a private key is the RC4 encryption of its DER under a
// 20-byte key made per object:
//   SHA-1( key-protection constant and its NUL (35 bytes)
//        | device seed, 4 bytes big-endian
//        | passphrase bytes
//        | object id, 4 bytes big-endian )
// used whole as the RC4 key (no IV, no keystream discard).  The blob has no
// header and the length of the DER: DSAPrivateKey, PKCS#1 RSAPrivateKey,
// SEC1 ECPrivateKey, or the SubjectPublicKeyInfo of an EC entry that holds
// only a public key.  This form must stay readable for the life of a
// device's stores.
//
// Start-up sets the device seed and the two key passphrases (the current
// one protects every key written; the legacy one reads keys of older
// versions) before any key is protected.  None of them is ever logged.
#pragma once

#include <array>
#include <string>

#include "ossl.h"

namespace pki {

using KeyAtRestKey = std::array<u8, 20>;

void setKeyProtection(u32 seed, const std::string& currentPassphrase, const std::string& legacyPassphrase);
u32 deviceSeed();
const std::string& currentKeyPassphrase();
const std::string& legacyKeyPassphrase();

// The RC4 key of one object under one passphrase; false when hashing fails.
bool keyAtRestKey(u32 seed, const std::string& passphrase, u32 id, KeyAtRestKey& out);

// RC4 under a 20-byte key (the same call encrypts and decrypts).
bool rc4Transform(const KeyAtRestKey& key, const u8* in, size_t len, bytes& out);

// The protected form of the key under the current passphrase and the
// object id.  A null key gives false; an encoding failure, or a key of any
// type but RSA, DSA and EC, writes "encrypt key failed" and gives false.
// `out` is replaced only on success.
bool encryptKeyAtRest(u32 id, const EVP_PKEY* key, bytes& out);

// The key of a protected blob (key type 1 RSA, 2 DSA, 3 EC: private key,
// or an EC public key alone), or null: silently for empty bytes, with
// "decrypt key failed" otherwise.
PkeyPtr decryptKeyAtRest(const std::string& passphrase, u32 id, const bytes& in, u32 keyType);

}  // namespace pki
