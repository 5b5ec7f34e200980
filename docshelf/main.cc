// docshelf: the file manager, serving the device's files on the bus.
#include "filelist.h"

int main() {
    docshelf::FileList list;
    list.start();
    list.run();
    return 0;
}
