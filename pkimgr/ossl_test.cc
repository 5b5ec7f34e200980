// Start-up of the OpenSSL layer when the legacy provider's module cannot be
// found: a clear reason, and no RC4 for the key protection.  (Its own test
// program: the providers load once per process.)
#include "ossl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "keyatrest.h"

TEST(OpensslInit, MissingLegacyProviderIsReported) {
    setenv("OPENSSL_MODULES", "/nonexistent/ossl-modules", 1);
    std::string err;
    EXPECT_FALSE(pki::opensslInit(&err));
    EXPECT_EQ(err.rfind("cannot load the OpenSSL \"legacy\" provider (module legacy.so): error:", 0), 0u) << err;
    // Asked again: the same answer.
    std::string again;
    EXPECT_FALSE(pki::opensslInit(&again));
    EXPECT_EQ(again, err);
    pki::KeyAtRestKey key{};
    pki::bytes out;
    EXPECT_FALSE(pki::rc4Transform(key, key.data(), key.size(), out));
    unsetenv("OPENSSL_MODULES");
}
