// bwprobe: the bandwidth test.  With the worker's command line (more than
// five arguments) the program is a test worker; otherwise the service.
#include "service.h"
#include "worker.h"

int main(int argc, char** argv) {
    if (argc > 5) return bw::runWorker(argc, argv);
    return bw::runService();
}
