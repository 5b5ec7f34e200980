// standin_system: the system service [24] for daemons under test.
//
//   [24]     command 5 (SYSTEM_CMD_REBOOT): recorded with the event
//            "reboot" (nothing reboots); answered empty when a request
//   [24,0]   holder (date keys as the fixture sets them); a test sends its
//            notifications with `notify 0 0x60001`
//   [24,1]   holder: key 12 the identity text
//   [24,2]   holder: resources, answered at once (uptime, memory, disk,
//            CPU load); a map of processors (object 0: key 6 the load)
//   [24,23]  map of installed packages: one object per line of
//            /var/pckg/installed ("name [version]"), ids from 1, key 1 the
//            name, key 5 the version (0 when the line has none)
// Each of these is a default the fixture may change (`holder 2 ...` sets
// exactly the keys a test wants, `map 23` empties the package list).
#include <cstdio>
#include <sstream>

#include "engine.h"
#include "services.h"
#include "vo/core/sys.h"

namespace {

using namespace standin;

class SystemService : public Service {
public:
    std::string defaults() const override {
        std::ostringstream d;
        d << "holder 0\n"
             "holder 1 str:12=router\n"
             "holder 2 u32:1=3600 u32:2=262144 u32:3=131072 u32:6=3 u32:10=131072 u32:11=65536 "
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

    bool serve(Engine&, vo::Handler&, u32 h, const message&, u32 cmd, message& out,
               std::string& event) override {
        if (h == LOOP && cmd == SYSTEM_CMD_REBOOT) {
            printf("standin system: reboot requested (not done)\n");
            fflush(stdout);
            event = "reboot";
            out = message();
            return true;
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    SystemService svc;
    return standin::standinMain(argc, argv, svc);
}
