/*
 * Takes the loader from its command line to its running event loop. loaderMain parses the options
 * and, unless -d was given, forks through detach, so what follows runs in the second process while
 * the first one waits. startLoader then opens the listeners, turns the XML descriptions into peers
 * of the Loader, and signals the first process just before it enters the loop. SIGUSR1 changes
 * meaning along the way: ignored at first, then "ready" in the first process, and finally a dump
 * request in the second.
 */
#include "startup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "loader.h"
#include "program.h"
#include "vo/markup/markup.h"
#include "vo/core/sys.h"
#include "vo/device/device.h"

namespace loader::startup {

// ---------------------------------------------------------------- options

void printUsage(FILE* err) {
    fputs("Usage: loader OPTIONS\n", err);
    fputs("\n", err);
    fputs("  -d            debug dump\n", err);
    fputs("  -h            show help\n", err);
    fputs("  -t [filename] trace messages (default filename \"/loader.trace\")\n", err);
}

// Letters can be grouped behind one dash, and words without a dash are skipped. Options set before
// a -h or an unknown letter stay set in opts, because parsing returns on the spot.
int parseOptions(int argc, char** argv, Options& opts, FILE* err) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr || a[0] != '-') continue;
        for (const char* p = a + 1; *p; ++p) {
            switch (*p) {
            case 'd':
                opts.debug = true;
                break;
            // Accepted without effect, so a group such as -dz still parses; the usage text does
            // not list it.
            case 'z':
                break;
            case 'h':
                printUsage(err);
                return 0;
            // Takes the rest of its group as the file name, else the whole next argument, whatever
            // that looks like. So -dtfoo sets debug and the name "foo", while "-t -d" makes "-d"
            // the name and leaves debug off.
            case 't':
                opts.trace = true;
                if (p[1] != '\0') {
                    opts.traceFile = p + 1;
                } else if (i + 1 < argc) {
                    opts.traceFile = argv[++i];
                } else {
                    opts.traceFile = "/loader.trace";
                }
                goto nextArg;  // the rest of the group was the file name
            default:
                fprintf(err, "unknown option: %c, try loader -h\n", *p);
                return 1;
            }
        }
    nextArg:;
    }
    return -1;
}

// ---------------------------------------------------------------- detach

namespace {
// Runs as a signal handler, so it uses _exit, which is async-signal-safe, where exit is not.
void starterDone(int) { _exit(0); }
}  // namespace

int exitStatusFor(int st) {
    if (st < 0) return 1;
    // The exit code has to be extracted from the wait status: exit(3) arrives as 0x300, whose low
    // byte would read as 0, a success.
    if (WIFEXITED(st)) {
        int code = WEXITSTATUS(st);
        return code == 0 ? 1 : code;
    }
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

void detach(pid_t* parent) {
    // Taken before the fork, so the second process gets its starter's pid even if that process has
    // already ended.
    pid_t self = getpid();
    struct sigaction sa {};
    sa.sa_handler = starterDone;
    sigemptyset(&sa.sa_mask);
    // Installed before the fork, so that a ready signal sent straight after it already finds the
    // handler.
    sigaction(SIGUSR1, &sa, nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        puts("wow: initial fork failed");
        exit(1);
    }
    if (pid == 0) {
        // The second process: an early SIGUSR1 (someone asking for a dump)
        // must not end it through the first process's handler.
        signal(SIGUSR1, SIG_IGN);
        if (parent) *parent = self;
        // Flushed at once because stdout may be a file or a pipe, where the line would otherwise
        // stay in the buffer.
        puts("forked"); fflush(stdout);
        return;
    }
    int st = 0;
    pid_t r;
    // A signal other than SIGUSR1 that has a handler can interrupt the wait without the second
    // process having ended, so EINTR waits again.
    do {
        r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    _exit(exitStatusFor(r < 0 ? -1 : st));
}

bool notifyStarter(pid_t parent) {
    // A kill with pid 0 would signal the whole process group, and 1 is init. Once the starter has
    // ended, this process gets another parent, so the getppid test keeps the signal from a
    // stranger that reuses the pid.
    if (parent <= 1 || getppid() != parent) return false;
    return kill(parent, SIGUSR1) == 0;
}

// ---------------------------------------------------------------- modules

const std::vector<Module>& kernelModules() {
    static const std::vector<Module> mods = {
        {"misc/jiffies.ko", ""},
        {"kernel/net/netfilter/nf_conntrack.ko", "acct=1 nf_conntrack_helper=1"},
        {"kernel/net/ipv6/tunnel6.ko", ""},
        {"drivers/net/packet_hook.ko", ""},
        {"drivers/net/phy_helper.ko", ""},
        {"drivers/net/switch.ko", ""},
        {"net/bridge/bridge2.ko", ""},
    };
    return mods;
}

// The order of the list is the load order.
void loadKernelModules() {
    for (const Module& m : kernelModules()) vo::insmod(m.path, m.args);
}

// ---------------------------------------------------------------- descriptions

u32 instanceCount(const std::optional<u32>& count, const std::optional<std::string>& share,
                  u32 cpus) {
    std::optional<u32> byShare;
    if (share) {
        const std::string& s = *share;
        size_t n = 0;
        u32 pct = 0;
        bool ok = true;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            // Tested before the next digit is added, so at most seven significant digits pass.
            // Longer numbers may wrap pct, but ok is already false by then and stays so.
            if (pct > 100000) ok = false;
            pct = pct * 10 + u32(s[n] - '0');
            ++n;
        }
        // The share must be digits followed by exactly one "%": "50", "abc" and "50%x" all count
        // as missing.
        if (n == 0 || n + 1 != s.size() || s[n] != '%') ok = false;
        // Multiplied in 64 bits and rounded down: 50% of 4 processors gives 2, and 50% of 1 gives
        // 0, which the last line raises to 1. A "0%" leaves byShare empty, so it doesn't force the
        // result down.
        if (ok && pct != 0) byShare = u32((u64(pct) * cpus) / 100);
    }
    u32 n;
    if (count && byShare) n = std::min(*count, *byShare);
    else if (count) n = *count;
    else if (byShare) n = *byShare;
    else n = cpus;
    return n < 1 ? 1 : n;
}

bool acceptDescription(const ProgramDesc& d, std::string& why) {
    if (d.id == 0 || d.id == 1 || d.id == 0xff0001 || d.id == 0xff0002) {
        why = "refusing program description with reserved id " + std::to_string(d.id);
        return false;
    }
    // Only the first target is compared: id 40 with targets 40,2 is refused, with 24,40 it is
    // accepted. A description with a path is not tested, since its redirect is not used.
    if (d.path.empty() && d.redirect && !d.redirect->empty() && d.redirect->front() == d.id) {
        why = "refusing redirect " + std::to_string(d.id) + " to itself";
        return false;
    }
    return true;
}

std::vector<ProgramDesc> readDescriptions(const std::string& dir) {
    std::vector<ProgramDesc> out;
    xml::DocumentCollection docs(dir);
    for (const xml::Document& doc : docs) {
        for (const xml::Node& n : doc.root().children(ELEM_PROGRAM)) {
            const xml::Attribute* a = n.attribute(ATTR_ID);
            if (!a) continue;
            std::optional<u32> id = a->get<u32>();
            if (!id) {
                std::string line = "xml: " + doc.file() + ": line " + std::to_string(n.line()) +
                                   ": bad program id \"" + a->text() + "\", skipped";
                puts(line.c_str());
                continue;
            }
            if (*id == 0xffffffff) continue;
            ProgramDesc d;
            d.id = *id;
            d.source = doc.file();
            auto flag = [&](u32 attr) {
                const xml::Attribute* f = n.attribute(attr);
                return f ? f->get<bool>(false) : false;
            };
            if (const xml::Attribute* p = n.attribute(ATTR_PATH)) d.path = p->text();
            d.multiple = flag(ATTR_MULTIPLE);
            if (const xml::Attribute* c = n.attribute(ATTR_COUNT)) d.count = c->get<u32>();
            if (const xml::Attribute* s = n.attribute(ATTR_SHARE)) d.share = s->text();
            // The program's own id is the default, kept when the log id attribute is absent or
            // unreadable.
            d.logID = i32(d.id);
            if (const xml::Attribute* l = n.attribute(ATTR_LOGID))
                if (auto v = l->get<u32>()) d.logID = i32(*v);
            d.restart = flag(ATTR_RESTART);
            d.ownGroup = flag(ATTR_OWNGROUP);
            d.critical = flag(ATTR_CRITICAL);
            d.ping = flag(ATTR_PING);
            if (const xml::Attribute* r = n.attribute(ATTR_REDIRECT)) d.redirect = r->get<std::vector<u32>>();
            if (d.path.empty() && !d.redirect) continue;  // a redirect without its path
            out.push_back(std::move(d));
        }
    }
    return out;
}

// A path takes precedence over a redirect, and the multiple flag matters only with a path. Each
// description needs at least one of the two, as readDescriptions ensures, because the last branch
// dereferences redirect unchecked.
void registerDescriptions(Loader& loader, const std::vector<ProgramDesc>& descs) {
    // A later description of an id replaces an earlier one: only the last
    // of each id is built.
    std::map<u32, size_t> last;
    for (size_t i = 0; i < descs.size(); ++i) last[descs[i].id] = i;
    for (size_t i = 0; i < descs.size(); ++i) {
        const ProgramDesc& d = descs[i];
        std::string why;
        if (!acceptDescription(d, why)) {
            logOut(why + (d.source.empty() ? "" : " (" + d.source + ")"));
            continue;
        }
        if (last[d.id] != i) {
            logOut("program description of id " + std::to_string(d.id) + " replaced by a later one");
            continue;
        }
        if (!d.path.empty() && d.multiple) {
            u32 n = instanceCount(d.count, d.share, vo::getCpuCount());
            // The described id goes to the MultiplePeer alone; its instances are created with id
            // 0. Each instance is added both to this group and to the loader, ahead of the group
            // itself.
            auto* mp = new MultiplePeer(d.id);
            for (u32 k = 0; k < n; ++k) {
                auto* inst =
                    new MultiStaticPeer(0, d.path, d.logID, d.restart, d.ownGroup, d.critical, d.ping);
                mp->addInstance(inst);
                loader.addPeer(inst);
            }
            loader.addPeer(mp);
        } else if (!d.path.empty()) {
            loader.addPeer(new StaticPeer(d));
        } else {
            loader.addPeer(new RedirectPeer(d.id, *d.redirect));
        }
    }
}

void dumpState(Loader& loader, FILE* out) {
    if (out == stdout) {
        loader.printDump();
        return;
    }
    loader.dump(out);
    fflush(out);
}

namespace {

// Adds its own timer again on each run, even when there is no Loader instance, so the sweep keeps
// going.
void idleSweep() {
    if (Loader* l = Loader::instance()) l->checkIdle();
    vo::getRunner()->addTimer(IDLE_SWEEP_TICKS, idleSweep);
}

}  // namespace

int startLoader(const Options& opts, pid_t parent) {
    // Without this, writing to a socket whose other end has closed would kill the loader instead
    // of failing with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    if (vo::isSandboxed()) {
        // A sandbox root may be a bare folder: give it the device's
        // run-time folders (a device has them before the loader starts).
        vo::makeDirs(vo::sysPath("/ram"));
        vo::makeDirs(vo::sysPath("/rw/logs"));
    }
    loadKernelModules();

    logOut("creating loader");
    vo::Runner* runner = vo::getRunner();
    Loader* loader = new Loader(runner);
    // The code becomes this process's exit status, which the waiting first process passes on to
    // whoever started the loader.
    if (int rc = loader->openListeners()) exit(rc);
    // From here on no log line holds up the loop, and lines that outside
    // input can repeat at any rate are limited.
    startLogWriter();
    setLogLimiting(true);
    runner->addSighandler(SIGCHLD, true, [loader](int) { loader->reapChildren(); });
    runner->addTimer(IDLE_SWEEP_TICKS, idleSweep);
    logOut("init");

    logOut("loading xmls...");
    registerDescriptions(*loader, readDescriptions(vo::sysPath("/vorn/etc/loader")));
    loader->addPeer(new BroadcastPeer());
    loader->addPeer(new MulticastPeer());

    logOut("done");
    logOut("sigusr1");
    if (!opts.debug) {
        flushLogWriter();  // the start-up lines are out before the first process ends
        // Sent only after the listeners are open and the descriptions are registered, so a 0 from
        // the first process means that both are done.
        notifyStarter(parent);
    }
    // Ends the ignoring of SIGUSR1. A dump request that came earlier was discarded, not queued.
    runner->addSighandler(SIGUSR1, true, [loader](int) { dumpState(*loader, stdout); });

    logOut("entering run...");
    runner->run();
    return 0;
}

int loaderMain(int argc, char** argv) {
    // A SIGUSR1 asks for the state dump; until the loop handles it (end of
    // start-up) one must not end the loader.
    signal(SIGUSR1, SIG_IGN);
    vo::setupLoopback();
    Options opts;
    // Parsed before the fork, so the status of -h or of a bad option goes straight to the caller.
    int rc = parseOptions(argc, argv, opts);
    if (rc >= 0) return rc;
    Loader::trace = opts.trace;
    pid_t parent = 0;
    // In the first process this call does not return. With -d there is no fork and parent stays 0.
    if (!opts.debug) detach(&parent);
    return startLoader(opts, parent);
}

}  // namespace loader::startup
