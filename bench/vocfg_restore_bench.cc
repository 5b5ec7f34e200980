// Restore and page-out speed of a stored map of 100,000 objects.
//
//   vocfg_restore_bench [objects]
//
// Figures, in objects per second:
//   sqlite scan      bare SQLite: SELECT of every record in id order and
//                    unflatten (the floor any restore is measured against)
//   map restore      AMap::init of the same records in this process
//   get-all (local)  paging the map with get-all in this process,
//                    flattening every reply as the bus would
//   start+restore    over the bus: the first request to cfg_testd started
//                    by the loader, answered once the map is restored
//   get-all (bus)    paging the map with get-all over the bus through the
//                    loader
// The bus figures need loader and cfg_testd built beside this program
// (found through VO_BUILD_DIR, else relative to this program).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vo/testing/probe.h"
#include "vo/bus/looper.h"
#include "vo/store/store.h"
#include "vo/core/sys.h"

using namespace vo;
namespace fs = std::filesystem;

namespace {

const char* kPath = "/vorn/store/cfgtest-m";  // a store path: vo::Store applies sysPath()
constexpr u32 kProgram = 90;
constexpr char kDaemonPath[] = "/vorn/bin/cfg_testd";  // a system path: sysPath()

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void report(const char* what, size_t n, double secs) {
    std::printf("%-18s %8zu objects %9.3f s %12.0f objects/s\n", what, n, secs, n / secs);
}

message recordOf(u32 id) {
    probe::Item it;
    it.id = id;
    it.num = id;
    it.name = "object-" + std::to_string(id);
    it.value = id * 3;
    message r;
    r.insert<u32>(OBJ_ID, id);
    it.saveTo(r, FLAGS_STORE);
    return r;
}

// Writes n records in one transaction (vo::Store writes each record
// durably on its own, which is right for a daemon and far too slow to set
// up a benchmark).
bool seed(size_t n) {
    Store(kPath).set(1, recordOf(1));  // creates the file and its tables
    sqlite3* db = nullptr;
    if (sqlite3_open(sysPath(kPath).c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO rec(id, body) VALUES(?, ?)", -1, &st, nullptr);
    for (u32 id = 1; id <= n; ++id) {
        bytes b = recordOf(id).flatten();
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_blob(st, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) return false;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

size_t sqliteScan() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(sysPath(kPath).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, body FROM rec ORDER BY id", -1, &st, nullptr);
    size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        message m;
        auto* p = static_cast<const u8*>(sqlite3_column_blob(st, 1));
        if (m.unflatten(p, sqlite3_column_bytes(st, 1))) ++n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

std::string findBuilt(const char* argv0, const std::string& rel) {
    std::vector<fs::path> bases;
    if (const char* b = getenv("VO_BUILD_DIR")) bases.emplace_back(b);
    bases.push_back(fs::absolute(argv0).parent_path().parent_path());
    for (auto& b : bases) {
        fs::path p = b / rel;
        if (fs::exists(p)) return p.string();
    }
    return "";
}

struct Client : Handler {};

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    char tmpl[] = "/tmp/vocfg-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    setenv("VO_ROOT", root.c_str(), 1);
    makeDirs("/vorn/store");  // makeDirs applies sysPath()
    if (!seed(n)) {
        std::fprintf(stderr, "seeding the store failed\n");
        return 1;
    }
    std::printf("%zu stored objects, %zu bytes each\n", n, recordOf(1).max_length());

    double t = now();
    size_t scanned = sqliteScan();
    report("sqlite scan", scanned, now() - t);

    {
        probe::Map map(kPath, 1, 0xfffffffe);
        map.trace.on = false;
        t = now();
        map.init();
        report("map restore", map.getCount(), now() - t);

        t = now();
        size_t got = 0;
        u32 start = ID_NONE;
        message req;
        req.insert<u32>(SYS_COMMAND, CMD_GETALL);
        for (;;) {
            message r = map.cmdGetAll(req, start, 0);
            bytes wire = r.flatten();
            got += r.getVector<message>(OBJ_LIST).size();
            if (!r.has<u32>(OBJ_CONTINUE)) break;
            start = r.get<u32>(OBJ_CONTINUE);
        }
        report("get-all (local)", got, now() - t);
    }

    std::string loader = findBuilt(argv[0], "loader/loader");
    std::string daemon = findBuilt(argv[0], "libvocfg/cfg_testd");
    if (loader.empty() || daemon.empty()) {
        std::printf("bus figures skipped: loader or cfg_testd not built\n");
        fs::remove_all(root);
        return 0;
    }
    for (auto d : {"vorn/etc/loader", "vorn/bin", "ram", "rw/logs", "dev", "run", "var/pckg"})
        fs::create_directories(root + "/" + d);
    // Program paths are system paths: the daemon is linked into the root.
    fs::create_symlink(daemon, sysPath(kDaemonPath));
    std::ofstream(sysPath("/var/pckg/installed")) << "base\n";
    std::ofstream(sysPath("/dev/log90")).close();
    std::ofstream(sysPath("/vorn/etc/loader/programs.xml"))
        << "<?xml version=\"1.0\"?>\n<e1>\n  <e30 a4=\"" << kProgram << "\" a7=\"" << kDaemonPath
        << "\" a35=\"90\"/>\n</e1>\n";
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("CFG_TESTD_IDLE", "0", 1);
        int fd = ::open((root + "/loader.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(loader.c_str(), loader.c_str(), "-d", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string sock = sysPath("/ram/vornsock");
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) usleep(10000);
    Looper* loop = getLooper();
    Client client;
    loop->addHandler(1, &client);
    int rc = 0;
    if (!loop->connect()) {
        std::fprintf(stderr, "cannot connect to the loader\n");
        rc = 1;
    } else {
        t = now();
        message c = client.exchangeCmd({kProgram, 2}, CMD_GETCOUNT, {}, 60000);
        if (isError(c)) {
            std::fprintf(stderr, "get-count failed: %u %s\n", getErrorCode(c), getError(c).c_str());
            rc = 1;
        }
        report("start+restore", c.get<u32>(OBJ_COUNT), now() - t);

        t = now();
        size_t got = 0;
        u32 start = ID_NONE;
        for (;;) {
            message q;
            if (start != ID_NONE) q.insert<u32>(OBJ_CONTINUE, start);
            message r = client.exchangeCmd({kProgram, 2}, CMD_GETALL, q, 6000);
            if (isError(r)) {
                std::fprintf(stderr, "get-all failed: %s\n", getError(r).c_str());
                rc = 1;
                break;
            }
            got += r.getVector<message>(OBJ_LIST).size();
            if (!r.has<u32>(OBJ_CONTINUE)) break;
            start = r.get<u32>(OBJ_CONTINUE);
        }
        report("get-all (bus)", got, now() - t);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (rc != 0) {
        std::ifstream log(sysPath("/dev/log90"));
        std::fprintf(stderr, "---- daemon output\n%s\n",
                     std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        std::ifstream out(root + "/loader.out");
        std::fprintf(stderr, "---- loader output\n%s\n",
                     std::string(std::istreambuf_iterator<char>(out), {}).c_str());
    }
    fs::remove_all(root);
    return rc;
}
