// standin_system: the system service [24] for daemons under test.
//
//   [24]     command 5 (SYSTEM_CMD_REBOOT): recorded with the event
//            "reboot" (nothing reboots); answered empty when a request
//   [24,0]   holder (date keys as the fixture sets them); a test sends its
//            notifications with `notify 0 0x60001`
//   [24,1]   holder: key 12 the identity text
//   [24,2]   holder: resources, answered at once (uptime, memory, disk,
//            CPU load); a map of processors (object 0: key 6 the load).
//            Key 9 is the processor load in percent: with the value
//            0xffffffff (the default) it is measured from /proc/stat at
//            each CMD_GET, over the time since the previous one (since the
//            start for the first); a fixture's holder that sets another
//            value answers that, one without key 9 none
//   [24,23]  map of installed packages: one object per line of
//            /var/pckg/installed ("name [version]"), ids from 1, key 1 the
//            name, key 5 the version (0 when the line has none)
// Each of these is a default the fixture may change (`holder 2 ...` sets
// exactly the keys a test wants, `map 23` empties the package list).
#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine.h"
#include "services.h"
#include "vo/core/sys.h"

namespace {

using namespace standin;

constexpr u32 SYSTEM_KEY_LOAD_NOW = 9;
constexpr u32 LIVE_LOAD = 0xffffffff;  // key 9 measured at each CMD_GET

// Busy and total jiffies of all processors (/proc/stat's first line).
bool cpuTimes(u64& busy, u64& total) {
    std::ifstream f("/proc/stat");
    std::string cpu;
    if (!(f >> cpu) || cpu != "cpu") return false;
    u64 v[10] = {};
    for (auto& x : v) f >> x;
    total = 0;
    for (u64 x : v) total += x;
    busy = total - v[3] - v[4];  // idle and iowait
    return total > 0;
}

class SystemService : public Service {
public:
    SystemService() { cpuTimes(busy_, total_); }

    std::string defaults() const override {
        std::ostringstream d;
        d << "holder 0\n"
             "holder 1 str:12=router\n"
             "holder 2 u32:1=3600 u32:2=262144 u32:3=131072 u32:6=3 u32:9=0xffffffff u32:10=131072 "
             "u32:11=65536 "
             "str:22=standin str:25=x86_64\n"
             "object 2 0 u32:6=3\n"
             "map 23\n";
        std::string text;
        if (vo::readFile(vo::sysPath("/var/pckg/installed"), text)) {
            std::istringstream in(text);
            std::string line;
            u32 id = 0;
            while (std::getline(in, line)) {
                std::istringstream words(line);
                std::string name, version;
                if (!(words >> name) || name[0] == '#') continue;
                words >> version;
                u32 v = 0;
                if (!version.empty() && !scenario::parseU32(version, v)) continue;
                // Package names are plain words; anything else is skipped
                // rather than written into a directive.
                if (name.find_first_of("\"\\") != std::string::npos) continue;
                d << "object 23 " << ++id << " str:1=\"" << name << "\" u32:5=" << v << "\n";
            }
        }
        return d.str();
    }

    bool serve(Engine& e, vo::Handler&, u32 h, const message&, u32 cmd, message& out,
               std::string& event) override {
        if (h == SYSTEM_H_RESOURCES && cmd == vo::CMD_GET) {
            const Conf& c = e.conf(h);
            if (!c.holder) return false;
            out = c.get();
            if (out.get<u32>(SYSTEM_KEY_LOAD_NOW, 0) == LIVE_LOAD) {
                u64 busy, total;
                u32 load = 0;
                if (cpuTimes(busy, total) && total > total_ && busy >= busy_)
                    load = u32((busy - busy_) * 100 / (total - total_));
                busy_ = busy;
                total_ = total;
                out.insert<u32>(SYSTEM_KEY_LOAD_NOW, load > 100 ? 100 : load);
            }
            return true;
        }
        if (h == LOOP && cmd == SYSTEM_CMD_REBOOT) {
            printf("standin system: reboot requested (not done)\n");
            fflush(stdout);
            event = "reboot";
            out = message();
            return true;
        }
        return false;
    }

private:
    u64 busy_ = 0, total_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    SystemService svc;
    return standin::standinMain(argc, argv, svc);
}
