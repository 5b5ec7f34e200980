// EC-SRP: a password-authenticated key exchange after IEEE 1363.2 EC-SRP5,
// on the NIST P-256 curve with SHA-256.  The server keeps only a salt and
// a verifier V = x*G of the password, x = H(salt | H(user ":" password));
// the two sides prove to each other that they share Z without the
// password ever crossing the wire.
//
//   client                                      server
//   hello   = len(user) user A        ------>   (A = a*G, a random)
//           <------  challenge = salt B          (B = b*G + W(V), b random)
//   proof   = M1                      ------>   checks M1
//           <------  reply = M2
//
// W(V) maps the verifier to a curve point (the x coordinate of
// H(x(V)) lifted onto the curve); u = H(x(A) | x(B)).  The client's
// Z = (a + u*x) * (B - W(x*G)), the server's Z = b * (A + u*V);
// M1 = H(x(A) | x(B) | x(Z)), M2 = H(x(A) | M1 | x(Z)).  Points travel
// compressed (33 bytes), so every message fits a one-byte length.  Every
// random value comes from getrandom(); a point that is not on the curve, a
// point at infinity or a message of the wrong length is refused.
#pragma once

#include <memory>
#include <string>

#include "vo/core/types.h"

namespace vo {

constexpr size_t ECSRP_SALT_BYTES = 16;
constexpr size_t ECSRP_POINT_BYTES = 33;
constexpr size_t ECSRP_PROOF_BYTES = 32;
constexpr size_t ECSRP_MAX_USER = 64;

// The client half.
class ECSRP {
public:
    // rnd: 32 random bytes for the ephemeral key (from getrandom() when
    // empty).
    ECSRP(const std::string& user, const std::string& password, const bytes& rnd = {});
    ~ECSRP();
    ECSRP(const ECSRP&) = delete;
    ECSRP& operator=(const ECSRP&) = delete;

    // The first message (user and A); false on a failure (no randomness,
    // a user name too long).
    bool getChallenge(bytes& out);
    // The proof M1 for the server's challenge (salt and B); false for a
    // malformed challenge.
    bool generateResponse(const bytes& challenge, bytes& proof);
    // Whether the server's reply is the proof M2 of the same secret.
    bool verifyReply(const bytes& reply);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The server half, for one exchange.
class ECSRPServer {
public:
    // The salt and verifier kept for a user's password (salt from
    // getrandom()); false on a failure.
    static bool makeVerifier(const std::string& user, const std::string& password, bytes& salt,
                             bytes& verifier);
    // The user name and A of a client's first message; false when malformed.
    static bool parseHello(const bytes& hello, std::string& user, bytes& a);

    ECSRPServer(const bytes& salt, const bytes& verifier);
    ~ECSRPServer();
    ECSRPServer(const ECSRPServer&) = delete;
    ECSRPServer& operator=(const ECSRPServer&) = delete;

    // The challenge (salt and B) for the client's first message; false for
    // a malformed message or verifier.
    bool challenge(const bytes& hello, bytes& out);
    // Checks the client's proof; true with the server's proof M2 in reply.
    bool verify(const bytes& proof, bytes& reply);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vo
