// The agent's start: the loop, the stored settings, plug-ins, notification
// sources and timers, then the program id 34 and the loop's run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace

int runAgent() {
    errLine("loop = new SnmpLooper();");
    seedRandom();
    loop = new SnmpLooper();  // lives as long as the process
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
