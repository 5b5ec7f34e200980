// cfg_testd: a small configuration daemon for the system tests of libvocfg.
//
// Handlers:
//   1  holder          /vorn/store/cfgtest-h
//   2  stored map      /vorn/store/cfgtest-m   ids 1..0xfffffffe
//   3  storeless map   (no store)              ids 1..1000
//   4  ordered map     /vorn/store/cfgtest-o   ids 1..0xfffffffd
//   5  test control (cmdUnknown):
//        1 -> {1: pid}
//        2 {1: text} -> the crash point of that name, when next reached,
//          kills the daemon: "omap-remove", the remove of a record of the
//          ordered map's store (see vo::Store::setWriteHook)
//        3 {1: n, 2: store path (default the ordered map's)} -> the daemon
//          kills itself at the n-th write of that store from now on (a
//          set, a remove, or the commit of a change)
// Objects are the probe objects of probe.h.  The idle limit (ticks of the
// process clock) is CFG_TESTD_IDLE, 100 when unset.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>

#include "vo/testing/probe.h"
#include "vo/bus/looper.h"

namespace {

std::string g_crashAt;
std::string g_countedStore;
vo::u32 g_writesLeft = 0;

void crashAt(const std::string& path, vo::Store::Write kind, vo::u32) {
    if (g_crashAt == "omap-remove" && kind == vo::Store::Write::REMOVE &&
        path == "/vorn/store/cfgtest-o") {
        std::cout.flush();
        raise(SIGKILL);
    }
    if (g_writesLeft > 0 && path == g_countedStore && --g_writesLeft == 0) {
        std::cout.flush();
        raise(SIGKILL);
    }
}

class Control : public vo::Handler {
public:
    vo::message cmdUnknown(const vo::message& req, vo::u32 cmd) override {
        vo::message r;
        switch (cmd) {
            case 1:
                r.insert<vo::u32>(1, static_cast<vo::u32>(getpid()));
                return r;
            case 2:
                g_crashAt = req.get<std::string>(1);
                vo::Store::setWriteHook(crashAt);
                return r;
            case 3:
                g_writesLeft = req.get<vo::u32>(1);
                g_countedStore = req.get<std::string>(2, "/vorn/store/cfgtest-o");
                vo::Store::setWriteHook(crashAt);
                return r;
        }
        return vo::Handler::cmdUnknown(req, cmd);
    }
};

}  // namespace

int main() {
    vo::Looper* loop = vo::getLooper();

    probe::Holder holder("/vorn/store/cfgtest-h");
    probe::Map map("/vorn/store/cfgtest-m", 1, 0xfffffffe);
    probe::Map memMap("", 1, 1000);
    probe::Omap omap("/vorn/store/cfgtest-o", 1, 0xfffffffd);
    Control control;
    holder.trace.on = map.trace.on = memMap.trace.on = omap.trace.on = false;

    holder.init();
    map.init();
    memMap.init();
    omap.init();
    loop->addHandler(1, &holder);
    loop->addHandler(2, &map);
    loop->addHandler(3, &memMap);
    loop->addHandler(4, &omap);
    loop->addHandler(5, &control);

    const char* idle = getenv("CFG_TESTD_IDLE");
    loop->setupLeave(idle ? static_cast<vo::u32>(atoi(idle)) : 100);
    std::cout << "cfg_testd: serving " << map.getCount() << " map objects, " << omap.getCount()
              << " ordered" << std::endl;
    return loop->run();
}
