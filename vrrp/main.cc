// The VRRP service.
#include <csignal>
#include <cstdlib>

#include "vo/core/runner.h"

int main() {
    vo::Runner* r = vo::getRunner();
    auto quit = [](int) { std::exit(1); };
    r->addSighandler(SIGINT, true, quit);
    r->addSighandler(SIGTERM, true, quit);
    r->run();
    return 0;
}
