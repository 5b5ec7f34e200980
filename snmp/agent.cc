// The agent's start: the loop, the stored settings, plug-ins, notification
// sources and timers, then the program id 34 and the loop's run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "community.h"
#include "context.h"
#include "snmplooper.h"
#include "vo/bus/ids.h"

namespace {

void seedRandom() {
    unsigned seed = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && read(fd, &seed, sizeof seed) == ssize_t(sizeof seed)) {
        srand(seed);
    } else {
        srand(unsigned(time(nullptr)));
    }
    if (fd >= 0) close(fd);
}

// Raw PDUs from other programs: every read, and writes only for a sender
// with the configuration right (checked by the loop before this).
Item* rawItem() {
    static Item item = [] {
        Item i;
        i.name = "fake";
        i.read = true;
        i.write = true;
        return i;
    }();
    return &item;
}

bool makeReply(const unsigned char* data, size_t len, const vo::IPAddr6& peer,
               const vo::message* busRequest, OutStream& reply) {
    Context ctx(data, len, &reply);
    return ctx.createReply(peer, busRequest ? rawItem() : nullptr);
}

}  // namespace

int runAgent() {
    errLine("loop = new SnmpLooper();");
    seedRandom();
    communities = new CommunityKeep();  // lives as long as the process
    communities->init();
    loop = new SnmpLooper();  // lives as long as the process
    loop->addHandler(1, communities);
    loop->setReplyMaker(makeReply);
    errLine("loop->init();");
    loop->init();
    loadPlugins();
    loop->startSubscribers();
    loop->armTimers();
    vo::message change;
    change.insert<vo::u32>(5, vo::ID_SNMP);  // NEWID
    // When the loader started the agent as program 34 it refuses the change
    // ("NEWID matches existing peer"); nothing waits for the answer.
    loop->sendCmd({vo::ID_LOADER}, vo::CMD_CHANGE_ID, change);
    loop->run();
    return 0;
}
