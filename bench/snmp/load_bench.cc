// Closed-loop SNMP load: pre-encoded v2c GetRequests for one OID, a window
// of W requests outstanding, replies matched by request id.  Bounded by a
// request count and a time limit.  Prints one line of results:
//
//   requests=N rate=R p50_us=.. p99_us=.. timeouts=T errors=E
//   client_cpu_per_10k=.. cpu_per_10k[<pid>]=..
//
// A reply counts only with the right request id and error status 0; a
// request unanswered for a second is a time-out and is sent again with a
// new id.  CPU seconds are read from /proc/<pid>/stat for each pid given.
//
//   snmp_load_bench HOST PORT COMMUNITY OID WINDOW COUNT SECONDS [PID...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

Bytes tlv(unsigned char tag, const Bytes& v) {
    Bytes out{tag};
    if (v.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(v.size() >> 8));
        out.push_back(static_cast<unsigned char>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes oid(const std::string& dotted) {
    std::vector<unsigned long> arcs;
    std::stringstream ss(dotted[0] == '.' ? dotted.substr(1) : dotted);
    std::string part;
    while (std::getline(ss, part, '.')) arcs.push_back(std::stoul(part));
    Bytes v{static_cast<unsigned char>(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); ++i) {
        unsigned long a = arcs[i];
        Bytes chunk{static_cast<unsigned char>(a & 0x7f)};
        while (a >>= 7) chunk.insert(chunk.begin(), static_cast<unsigned char>(0x80 | (a & 0x7f)));
        v.insert(v.end(), chunk.begin(), chunk.end());
    }
    return tlv(6, v);
}

// The request with a four-octet request id at `idAt`.
struct Template {
    Bytes bytes;
    size_t idAt = 0;
};

Template makeRequest(const std::string& community, const std::string& name) {
    Bytes id = {0x02, 0x04, 0, 0, 0, 0};
    Bytes vb = tlv(0x30, cat({oid(name), Bytes{0x05, 0x00}}));
    Bytes pdu = tlv(0xa0, cat({id, Bytes{0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, tlv(0x30, vb)}));
    Bytes head = cat({Bytes{0x02, 0x01, 0x01}, tlv(4, Bytes(community.begin(), community.end()))});
    Template t;
    t.bytes = tlv(0x30, cat({head, pdu}));
    // Find the id: the first 02 04 00 00 00 00 after the PDU tag.
    auto it = std::search(t.bytes.begin(), t.bytes.end(), id.begin(), id.end());
    t.idAt = static_cast<size_t>(it - t.bytes.begin()) + 2;
    return t;
}

// Reads a BER length at p; advances p.
bool len(const unsigned char*& p, const unsigned char* end, size_t* n) {
    if (p >= end) return false;
    unsigned char b = *p++;
    if (b < 0x80) {
        *n = b;
        return true;
    }
    unsigned k = b & 0x7f;
    if (k == 0 || k > 3 || end - p < k) return false;
    *n = 0;
    while (k--) *n = (*n << 8) | *p++;
    return true;
}

bool integer(const unsigned char*& p, const unsigned char* end, unsigned long* v) {
    size_t n;
    if (p >= end || *p++ != 0x02 || !len(p, end, &n) || n > 5 || end - p < long(n)) return false;
    *v = 0;
    while (n--) *v = (*v << 8) | *p++;
    return true;
}

// Request id and error status of a Response.
bool parseReply(const unsigned char* p, size_t size, unsigned long* id, unsigned long* status) {
    const unsigned char* end = p + size;
    size_t n;
    unsigned long version;
    if (size < 2 || *p++ != 0x30 || !len(p, end, &n) || !integer(p, end, &version)) return false;
    if (p >= end || *p++ != 0x04 || !len(p, end, &n) || end - p < long(n)) return false;
    p += n;
    if (p >= end || *p++ != 0xa2 || !len(p, end, &n)) return false;
    return integer(p, end, id) && integer(p, end, status);
}

double cpuSeconds(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double ownCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: %s HOST PORT COMMUNITY OID WINDOW COUNT SECONDS [PID...]\n",
                     argv[0]);
        return 2;
    }
    const char* host = argv[1];
    int port = std::atoi(argv[2]);
    Template t = makeRequest(argv[3], argv[4]);
    unsigned window = unsigned(std::max(1, std::atoi(argv[5])));
    unsigned long count = std::strtoul(argv[6], nullptr, 10);
    double seconds = std::atof(argv[7]);
    std::vector<long> pids;
    for (int i = 8; i < argc; ++i) pids.push_back(std::atol(argv[i]));

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &sa.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("socket");
        return 1;
    }

    std::vector<double> cpu0;
    for (long p : pids) cpu0.push_back(cpuSeconds(p));
    double own0 = ownCpu();

    std::map<unsigned long, Clock::time_point> outstanding;
    std::vector<double> latencies;
    latencies.reserve(count);
    unsigned long nextId = 1, sent = 0, timeouts = 0, errors = 0;
    Bytes req = t.bytes;
    auto send1 = [&] {
        unsigned long id = nextId++ & 0x7fffffff;
        for (int i = 0; i < 4; ++i) req[t.idAt + i] = static_cast<unsigned char>(id >> (24 - 8 * i));
        if (send(fd, req.data(), req.size(), 0) < 0) return;
        outstanding[id] = Clock::now();
        ++sent;
    };
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
    unsigned char buf[65536];
    while (latencies.size() + errors < count && Clock::now() < deadline) {
        while (outstanding.size() < window && sent < count + timeouts) send1();
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            unsigned long id, status;
            if (n > 0 && parseReply(buf, size_t(n), &id, &status)) {
                auto it = outstanding.find(id);
                if (it != outstanding.end()) {
                    if (status == 0)
                        latencies.push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - it->second)
                                .count());
                    else
                        ++errors;
                    outstanding.erase(it);
                }
            }
        }
        const Clock::time_point now = Clock::now();
        for (auto it = outstanding.begin(); it != outstanding.end();) {
            if (now - it->second > std::chrono::seconds(1)) {
                ++timeouts;
                it = outstanding.erase(it);
            } else {
                ++it;
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))];
    };
    const double done = double(std::max<size_t>(latencies.size(), 1));
    std::printf("requests=%zu rate=%.0f p50_us=%.0f p99_us=%.0f timeouts=%lu errors=%lu "
                "client_cpu_per_10k=%.3f",
                latencies.size(), double(latencies.size()) / elapsed, pct(0.5), pct(0.99), timeouts,
                errors, (ownCpu() - own0) * 10000.0 / done);
    for (size_t i = 0; i < pids.size(); ++i)
        std::printf(" cpu_per_10k[%ld]=%.3f", pids[i],
                    (cpuSeconds(pids[i]) - cpu0[i]) * 10000.0 / done);
    std::printf("\n");
    close(fd);
    return 0;
}
