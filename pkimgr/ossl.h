// Owning wrappers for the OpenSSL objects of the certificate manager, the
// library's start-up (providers) and the error-queue helpers.
//
// Every OpenSSL object the daemon holds sits in one of the unique_ptr
// types below; a function that hands one out gives its ownership to the
// caller, a function that takes a raw pointer only reads it.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <iosfwd>
#include <memory>
#include <string>

#include "vo/core/types.h"

namespace pki {

using vo::bytes;
using vo::u32;
using vo::u8;

namespace detail {
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
inline void freeExtensions(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
inline void freeObjects(STACK_OF(ASN1_OBJECT) * s) { sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free); }
inline void freeX509s(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeOpenssl(char* p) { OPENSSL_free(p); }
inline void freeOpensslBytes(unsigned char* p) { OPENSSL_free(p); }
}  // namespace detail

template <class T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, detail::Deleter<T, Free>>;

using X509Ptr = OsslPtr<X509, X509_free>;
using X509ReqPtr = OsslPtr<X509_REQ, X509_REQ_free>;
using X509CrlPtr = OsslPtr<X509_CRL, X509_CRL_free>;
using X509NamePtr = OsslPtr<X509_NAME, X509_NAME_free>;
using X509ExtPtr = OsslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509ExtsPtr = OsslPtr<STACK_OF(X509_EXTENSION), detail::freeExtensions>;
using X509StackPtr = OsslPtr<STACK_OF(X509), detail::freeX509s>;
using X509StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;
using BnPtr = OsslPtr<BIGNUM, BN_free>;
using Asn1IntegerPtr = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1TimePtr = OsslPtr<ASN1_TIME, ASN1_TIME_free>;
using Asn1OctetsPtr = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1BitsPtr = OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1StringPtr = OsslPtr<ASN1_STRING, ASN1_STRING_free>;
using Asn1ObjectsPtr = OsslPtr<STACK_OF(ASN1_OBJECT), detail::freeObjects>;
using GeneralNamesPtr = OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using AuthorityKeyIdPtr = OsslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using OsslStringPtr = OsslPtr<char, detail::freeOpenssl>;
using OsslBytesPtr = OsslPtr<unsigned char, detail::freeOpensslBytes>;

// Start-up of the library: algorithms and error strings without reading
// OpenSSL's configuration file, then the "default" and the "legacy"
// provider, each loaded explicitly (RC4 of the key protection at rest and
// the older import formats live in the legacy one).  Safe to call again;
// false with the reason in `err` when a provider cannot be loaded, in which
// case the program must stop.
bool opensslInit(std::string* err = nullptr);

// Drains OpenSSL's error queue, one line per error:
//   <tag>: <error string> <data text>
// (the data text empty when the error carries none).
void logSslErrors(const std::string& tag, std::ostream& out);

// The error string of the first queued error, removed from the queue (the
// rest stays for the next dump); "" when the queue is empty.
std::string firstSslError();

// Text of one error code ("" for 0).
std::string sslErrorString(unsigned long e);

// Contents of a memory BIO.
std::string bioText(BIO* b);

}  // namespace pki
