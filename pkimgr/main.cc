// pkimgr: the certificate manager, its key-generation worker and the
// listing of /var/cm (daemon.h).
#include "daemon.h"

int main(int argc, char** argv) { return pki::pkimgrMain(argc, argv); }
