// standin_devinfo: the device information service [65] for daemons under
// test.  CMD_GET on [65] answers the loop's holder: by default key 1 the
// identity "router" and key 5 the device seed 0x5eed5eed; the fixture sets
// any keys (`holder loop u32:5=7`, `fields loop str:1=r2`).
#include "engine.h"
#include "services.h"

namespace {

class DevinfoService : public standin::Service {
public:
    std::string defaults() const override { return "holder loop str:1=router u32:5=0x5eed5eed\n"; }
};

}  // namespace

int main(int argc, char** argv) {
    DevinfoService svc;
    return standin::standinMain(argc, argv, svc);
}
