// The upstream exchange over real loopback sockets: garbage is skipped, the
// first answer that parses reaches the callback, and the callback may drop
// the last reference to the exchange.
#include "upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vo/core/runner.h"

namespace {

// Serves as the query and, with FLAG_QR added, as the server's answer.
DnsMessage question(vo::u16 id) {
    DnsMessage m;
    m.id = id;
    m.flags = dns::FLAG_RD;
    m.questions.push_back(DnsQuestion{*nameFromText("up.test"), dns::TYPE_A, dns::CLASS_IN});
    return m;
}

}  // namespace

// The null buffer is refused before a socket is opened, so nothing is sent to port 53.
TEST(Upstream, NoBufferFailsTheAttempt) {
    DnsMessage q = question(1);
    EXPECT_EQ(Upstream::udp(vo::IPAddr(htonl(INADDR_LOOPBACK)), {}, 53, q, nullptr, 512, nullptr), nullptr);
}

TEST(Upstream, GarbageSkippedAnswerDeliveredOwnerMayLetGo) {
    int srv = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0 for the kernel to choose; getsockname then reads it back for the
    // client.
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);

    vo::u8 buf[512];
    DnsMessage q = question(0x1234);
    std::shared_ptr<Upstream> up;
    int answers = 0;
    up = Upstream::udp(vo::IPAddr(a.sin_addr.s_addr), {}, ntohs(a.sin_port), q, buf, sizeof buf,
                       [&](std::unique_ptr<DnsMessage> m) {
                           answers++;
                           EXPECT_EQ(m->id, 0x1234);
                           up.reset();  // the last reference, inside the callback
                       });
    ASSERT_NE(up, nullptr);
    sockaddr_in peer{};
    len = sizeof peer;
    vo::u8 in[512];
    // The query was sent inside udp(), so this blocking read needs no loop run. It also yields the
    // client's address for the replies; more than 11 bytes means a full DNS header.
    ASSERT_GT(recvfrom(srv, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &len), 11);
    // Three bytes fall to the check for fewer than 12.
    const vo::u8 junk[] = {1, 2, 3};
    sendto(srv, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&peer), len);
    vo::u8 ff[40];
    // Forty bytes pass the length check, so parseMessage has to reject these.
    memset(ff, 0xff, sizeof ff);
    sendto(srv, ff, sizeof ff, 0, reinterpret_cast<sockaddr*>(&peer), len);
    DnsMessage ans = question(0x1234);
    ans.flags |= dns::FLAG_QR;
    size_t n = composeMessage(ans, in, sizeof in);
    sendto(srv, in, n, 0, reinterpret_cast<sockaddr*>(&peer), len);
    // Bounded, so a lost answer fails the test instead of hanging it.
    for (int i = 0; i < 50 && answers == 0; i++) vo::getRunner()->runOnce(20);
    EXPECT_EQ(answers, 1);
    // Empty because the callback reset it while onEvent was still running on the object.
    EXPECT_EQ(up, nullptr);
    close(srv);
}
