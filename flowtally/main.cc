// flowtally: the traffic-flow configuration service (flowtally.h).
#include "flowtally.h"

int main() {
    vo::Looper loop;
    flow::FlowTally program(loop);
    loop.run();
    flow::say("main out");
    return 0;
}
