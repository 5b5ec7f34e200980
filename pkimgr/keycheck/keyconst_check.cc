// Build step: fails when SHA-1 over the key-protection constant and its
// terminating NUL is not the digest given on the command line, so a
// constant mangled on its way into the build never reaches a device.
#include <cstdio>
#include <cstring>
#include <string>

#include "pkimgr_keyconst.h"
#include "vo/cipher/sha1.h"
#include "vo/core/sys.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <expected sha1 hex>\n", argv[0]);
        return 2;
    }
    vo::SHA1 h;
    unsigned char d[vo::SHA1::kDigestSize];
    if (!h.update(pki::kKeyConstant, sizeof pki::kKeyConstant) || !h.digest(d)) {
        std::fprintf(stderr, "key-protection constant: SHA-1 failed\n");
        return 1;
    }
    std::string got = vo::hexdump(d, sizeof d, 0x20000000);
    if (sizeof pki::kKeyConstant != 35 || got != argv[1]) {
        std::fprintf(stderr,
                     "key-protection constant: SHA-1 of the constant and its NUL is %s, "
                     "expected %s (length %zu); check PKIMGR_KEY_CONSTANT\n",
                     got.c_str(), argv[1], sizeof pki::kKeyConstant - 1);
        return 1;
    }
    return 0;
}
