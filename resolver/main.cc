// resolver: the caching and forwarding DNS service.
#include "resolver_looper.h"

int main() {
    auto* loop = new ResolverLooper;
    loop->setup();
    say("run");
    loop->run();
    say("run out");
    loop->teardown();
    delete loop;
    say("exit");
    return 0;
}
