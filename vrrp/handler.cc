/*
 * Connects the instance service to the bus, the address mirrors and the kernel devices. Add and
 * set requests go through devCommand, which fetches a named parent asynchronously, and then
 * devAddSet, which calls the service and sends the outcome. Removal and interface changes go
 * directly to the service. Interfaces found at start-up take the same path as an add request. The
 * VrrpShell methods let the service open and close devices and mirrors through this handler, while
 * the binding borrows the raw device pointers.
 */
#include "handler.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configmsg.h"
#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/bus/reget.h"
#include "vo/device/vrrpdev.h"

namespace vrrp {

using vo::message;

namespace {
const vo::Path kInterfaces = {20, 0};
}

VrrpHandler::VrrpHandler(vo::Looper& loop, Addr4Mirror& m4, Addr6Mirror& m6)
    : loop_(loop), m4_(m4), m6_(m6) {
    // The service takes a reference to the binding, so the binding is built first.
    binding_ = std::make_unique<VrrpBinding>(*this, *vo::getRunner());
    binding_->setMirrors(&m4_, &m6_);
    service_ = std::make_unique<VrrpService>(*vo::getRunner(), *binding_, *this);
    for (u32 cmd : {CMD_DEV_ADD, CMD_DEV_SET, CMD_DEV_REMOVE, NOTIFY_INTERFACE_CHANGE})
        getPolicies().set_policy(cmd, vo::POLICY_WRITE);
}

VrrpHandler::~VrrpHandler() { cleanup(); }

message VrrpHandler::handleCmd(const message& req, u32 cmd) {
    if (cmd == CMD_DEV_ADD || cmd == CMD_DEV_SET) {
        devCommand(req);
        // The parent fetch may still be pending here, so no answer is given yet; devAddSet replies
        // once the result is known.
        return vo::noReply();
    }
    return vo::Handler::handleCmd(req, cmd);
}

message VrrpHandler::cmdUnknown(const message& req, u32 cmd) {
    if (cmd == NOTIFY_INTERFACE_CHANGE) return service_->interfaceChanged(req);
    if (cmd == CMD_DEV_REMOVE) return service_->remove(req);
    return vo::Handler::cmdUnknown(req, cmd);
}

void VrrpHandler::start() {
    message filter;
    filter.insert<u32>(IF_KEY_KIND, 2);
    // Subscribing before the read means that a change made while the read is running is still
    // notified.
    subscribe(kInterfaces, NOTIFY_INTERFACE_CHANGE, filter);
    message req;
    req.vec<u32>(vo::SYS_TO) = kInterfaces;
    req.insert<u32>(vo::SYS_COMMAND, IM_CMD_GETALL_TYPE);
    req.insert<u32>(IF_TYPE, IF_TYPE_VRRP);
    vo::FullReget all(this);
    all.setBase(req);
    while (!all.isEmpty()) {
        message obj = all.pop();
        log("on get init");
        bool converted = false;
        message add = startupAddMessage(obj, converted);
        if (converted) log("update old message format");
        devCommand(add);
    }
    // Objects received before a failure have already been added; the error is only logged and the
    // start goes on.
    if (all.failed()) log("error " + vo::getError(all.error()));
}

void VrrpHandler::devCommand(const message& msg) {
    u32 parent = msg.get<u32>(VRRP_PARENT);
    if (parent == 0) {
        devAddSet(message(), msg);
        return;
    }
    message get;
    get.vec<u32>(vo::SYS_TO) = kInterfaces;
    get.insert<u32>(vo::OBJ_ID, parent);
    get.insert<u32>(vo::SYS_COMMAND, vo::CMD_GETOBJ);
    // The request is captured by value because it must outlive this call. A lookup error or a
    // time-out also arrives as `reply` and is handed to the service as the parent.
    postMessage(get, [this, msg](const message& reply) { devAddSet(reply, msg); }, 6000);
}

void VrrpHandler::devAddSet(const message& parent, const message& msg) {
    u32 cmd = msg.get<u32>(vo::SYS_COMMAND, CMD_DEV_ADD);
    message result = service_->addSet(cmd, parent, msg);
    // A start-up message has no SYS_COMMAND: it counts as an add, and with no requester waiting
    // its result goes out as a report.
    if (msg.has<u32>(vo::SYS_COMMAND)) {
        replyMessage(msg, result);
        return;
    }
    result.vec<u32>(vo::SYS_TO) = kInterfaces;
    sendCmd(result, IM_CMD_REPORT);
}

void VrrpHandler::shutdown() {
    // The masters' last advertisements need the frame socket, so this comes before cleanup closes
    // it.
    service_->shutdownAll();
    cleanup();
}

void VrrpHandler::cleanup() {
    if (service_) service_->destroyAll();
    closeDevices();
}

void VrrpHandler::setupLeave(u32 ticks) { loop_.setupLeave(ticks); }

void VrrpHandler::subscribeMirrors() {
    // The callbacks are in place before the first refresh, so its addresses reach the instances
    // too.
    m4_.setOnChange([this] {
        for (auto& [id, in] : service_->instances()) binding_->updateAddrs4(*in);
    });
    m6_.setOnChange([this] {
        for (auto& [id, in] : service_->instances()) binding_->updateAddrs6(*in);
    });
    m4_.subscribe();
    m4_.refreshAsync();
    m6_.subscribe();
    m6_.refreshAsync();
}

void VrrpHandler::cleanupMirrors() {
    m4_.cleanup();
    m6_.cleanup();
}

bool VrrpHandler::openDevices(std::string& line) {
    dev_ = vo::openVrrpDevice();
    if (!dev_) {
        line = std::string("could not open vrrp device: ") + std::strerror(errno);
        return false;
    }
    frames_ = vo::openVrrpFrameSocket();
    if (!frames_) {
        line = "netlink socket: " + std::to_string(errno);
        // Both devices are open or neither is, so a failed second open releases the first.
        dev_.reset();
        return false;
    }
    binding_->setDevices(dev_.get(), frames_.get());
    return true;
}

void VrrpHandler::closeDevices() {
    // The binding holds raw pointers, so they are cleared before the devices are freed.
    if (binding_) binding_->setDevices(nullptr, nullptr);
    frames_.reset();
    dev_.reset();
}

void VrrpHandler::fatal(const std::string& line, int status) {
    log(line);
    std::exit(status);
}

void VrrpHandler::log(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

VrrpLooper::VrrpLooper()
    : addr4_({20, 1}, loadAddr4, addrDisabled),
      addr6_({20, 37}, loadAddr6, addrDisabled),
      handler_(*this, addr4_, addr6_) {}

VrrpLooper::~VrrpLooper() { looperCleanup(); }

void VrrpLooper::setup() {
    setupLeave(1000);
    addHandler(H_VRRP, &handler_);
    addHandler(H_ADDR4, &addr4_);
    addHandler(H_ADDR6, &addr6_);
    handler_.start();
}

void VrrpLooper::looperCleanup() {
    // The mirrors' callbacks walk the service's instances, so the mirrors are cleaned up before
    // those are destroyed.
    addr4_.cleanup();
    addr6_.cleanup();
    handler_.cleanup();
}

}  // namespace vrrp
