/*
 * Splits a statistics record into its four words and passes requests to the device while it is
 * open.
 */
#include "flow_device.h"

#include <errno.h>
#include <fcntl.h>

namespace flow {

std::array<u32, 4> statsWords(const StatsRecord& r) {
    return {get32(r, 0), get32(r, 4), get32(r, 8), get32(r, 12)};
}

bool FlowDevice::open() {
    // The old handle goes first; if the new open fails, the device stays closed.
    dev_.reset();
    dev_ = vo::openKernelDevice(DEVICE_PATH, O_RDWR);
    return dev_ != nullptr;
}

void FlowDevice::close() { dev_.reset(); }

int FlowDevice::ioctl(unsigned long request, void* arg) {
    if (!dev_) {
        errno = EBADF;
        return -1;
    }
    return dev_->ioctl(request, arg);
}

}  // namespace flow
