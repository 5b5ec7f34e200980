// vrrp: the VRRP service.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "handler.h"
#include "vo/core/runner.h"

namespace {
vrrp::VrrpLooper* loop = nullptr;

void say(const char* s) {
    std::printf("%s\n", s);
    std::fflush(stdout);
}

void onSignal(int sig) {
    std::printf("vrrp SIGNAL %d\n", sig);
    std::fflush(stdout);
    if (loop) {
        // A clean stop hands over at once: every master advertises
        // priority 0 before its interface goes.
        loop->handler().shutdown();
        loop->looperCleanup();
    }
    std::exit(1);
}
}  // namespace

int main() {
    say("vrrp app start");
    loop = new vrrp::VrrpLooper;
    vo::getRunner()->addSighandler(SIGINT, true, onSignal);
    vo::getRunner()->addSighandler(SIGTERM, true, onSignal);
    loop->setup();
    say("init out");
    loop->run();
    loop->looperCleanup();
    delete loop;
    loop = nullptr;
    return 0;
}
