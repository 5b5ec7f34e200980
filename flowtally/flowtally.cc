/*
 * Turns changes of the stored settings and targets into calls on the flow device and reports what
 * the device refused. The settings holder owns the cycle: it closes the device, opens it again,
 * has the target map add its targets and then issues the start record. The target map passes
 * single changes on by itself while the device is open. Both work on one FlowContext, whose
 * sampling flag and open device decide what the targets' warnings say, so a settings change
 * compares the warnings before and after it and notifies the targets that differ.
 */
#include "flowtally.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "vo/bus/error.h"
#include "vo/core/log.h"

namespace flow {

namespace {

std::string errnoText(int e) { return std::to_string(e) + " " + strerror(e); }

}  // namespace

void say(const std::string& line) { vo::writeLog(FLOW_TOPIC, vo::LOG_INFO, vo::LOG_STDOUT, line); }

// An error reply and a reply without the key both give 0, so callers cannot tell them apart.
u32 queryMemorySize(vo::Handler& via) {
    vo::message r = via.exchangeCmd({vo::ID_SYSTEM, SYSTEM_RESOURCES_HANDLER}, vo::CMD_GET, {},
                                    MEMORY_QUERY_TIMEOUT);
    if (vo::isError(r)) return 0;
    return r.get<u32>(SYSTEM_KEY_MEMORY, 0);
}

// ---- targets ----

FlowTargetMap::FlowTargetMap(FlowContext& ctx)
    : TypedMap(TARGET_STORE, FIRST_TARGET, LAST_TARGET), ctx_(ctx) {}

// Each target points at the shared flag, so its sampling warning follows the settings without the
// target being touched.
vo::Object* FlowTargetMap::newObject() { return new FlowTarget(&ctx_.sampling); }

// `why` is written only on failure. With the device closed it stays as the caller passed it, so
// such a change leaves no failure text.
FlowTargetMap::Op FlowTargetMap::targetOp(unsigned long request, const FlowTarget& t,
                                          std::string& why) {
    if (!ctx_.device.isOpen()) return Op::NotOpen;
    TargetRecord rec = targetRecord(t);
    if (ctx_.device.ioctl(request, rec.data()) == 0) return Op::Done;
    // errno is saved first because writing the log line may change it.
    int e = errno;
    say("target op(" + std::to_string(request) + ") failed: " + errnoText(e));
    const char* what = request == FLOW_IOCTL_ADD_TARGET ? "add" : "remove";
    why = std::string("not in effect: the flow device could not ") + what + " the target (" +
          strerror(e) + ")";
    return Op::Failed;
}

void FlowTargetMap::addOne(FlowTarget& t) {
    std::string why;
    if (!t.disabled) targetOp(FLOW_IOCTL_ADD_TARGET, t, why);
    // Stored even when empty: this is what wipes an earlier failure after a successful add, or
    // when the target is disabled.
    t.deviceError = why;
}

vo::message FlowTargetMap::doAdd(FlowTarget* t) {
    say("add target");
    addOne(*t);
    return vo::message();
}

vo::message FlowTargetMap::doSet(FlowTarget* old, FlowTarget* t) {
    say("set target");
    std::string removeWhy, addWhy;
    // The removal uses the old fields, since the change may have altered the very ones in the
    // record. The add is tried even if the removal failed, and two failures are joined with "; ".
    if (!old->disabled) targetOp(FLOW_IOCTL_REMOVE_TARGET, *old, removeWhy);
    if (!t->disabled) targetOp(FLOW_IOCTL_ADD_TARGET, *t, addWhy);
    t->deviceError = removeWhy.empty() ? addWhy
                     : addWhy.empty()  ? removeWhy
                                       : removeWhy + "; " + addWhy;
    return vo::message();
}

vo::message FlowTargetMap::doRemove(FlowTarget* t) {
    say("del target");
    std::string why;
    // The target is going away, so a failure reaches only the log and does not hold up the
    // removal.
    if (!t->disabled) targetOp(FLOW_IOCTL_REMOVE_TARGET, *t, why);
    return vo::message();
}

void FlowTargetMap::addAll() {
    for (auto& [id, obj] : objects()) addOne(*static_cast<FlowTarget*>(obj));
}

void FlowTargetMap::deviceClosed() {
    for (auto& [id, obj] : objects()) static_cast<FlowTarget*>(obj)->deviceError.clear();
}

std::map<u32, std::vector<std::string>> FlowTargetMap::warningsById() const {
    std::map<u32, std::vector<std::string>> w;
    for (auto& [id, obj] : objects()) w[id] = static_cast<FlowTarget*>(obj)->warnings();
    return w;
}

void FlowTargetMap::notifyWarnings(const std::map<u32, std::vector<std::string>>& before) {
    for (auto& [id, obj] : objects()) {
        auto it = before.find(id);
        std::vector<std::string> now = static_cast<FlowTarget*>(obj)->warnings();
        // A target that is not in the snapshot counts as changed.
        if (it == before.end() || it->second != now) changed(obj, false);
    }
}

// ---- settings ----

FlowConfigHolder::FlowConfigHolder(FlowContext& ctx, FlowTargetMap& targets, u32 defaultCacheSize,
                                   vo::Looper* loop)
    : TypedHolder(CONFIG_STORE),
      ctx_(ctx),
      targets_(targets),
      defaultCacheSize_(defaultCacheSize),
      loop_(loop) {}

vo::Object* FlowConfigHolder::newObject() {
    auto* c = new FlowConfig;
    c->cacheSize = defaultCacheSize_;
    return c;
}

void FlowConfigHolder::leave(u32 ticks) {
    if (loop_) loop_->setupLeave(ticks);
}

void FlowConfigHolder::stop() {
    say("stop");
    ctx_.device.close();
    running_ = false;
    targets_.deviceClosed();
}

vo::message FlowConfigHolder::start(const FlowConfig& c) {
    say("start");
    if (!ctx_.device.open()) {
        // Nothing has been added yet at this point, so unlike the later failure this one has
        // nothing to close or clear.
        say("open failed: " + errnoText(errno));
        return vo::failedMsg("could not start flowtally x");
    }
    targets_.addAll();
    std::vector<u32> left;
    StartRecord rec = startRecord(c, &left);
    if (!left.empty())
        say("interfaces past the first " + std::to_string(MAX_LISTED) +
            " are not passed to the device: " + listText(left));
    if (ctx_.device.ioctl(FLOW_IOCTL_START, rec.data()) != 0) {
        // Closing the device may overwrite errno, which both the log line and the choice of reply
        // still need.
        int e = errno;
        ctx_.device.close();
        targets_.deviceClosed();
        say("start failed: " + errnoText(e));
        return vo::failedMsg(e == ENOMEM ? "cache too big to fit in memory"
                                         : "could not start flowtally");
    }
    running_ = true;
    return vo::message();
}

vo::message FlowConfigHolder::applyFlowConfig(FlowConfig* old, FlowConfig* cfg) {
    // Checked before anything is stopped, so a refused list does not interrupt running accounting.
    std::string bad = checkInterfaces(cfg->interfaces);
    if (!bad.empty()) return vo::failedMsg(bad);

    char line[256];
    snprintf(line, sizeof line,
             "enabled:%u devs:%s, cacheSize:%u activeFlowTimeout:%u inactiveFlowTimeout:%u",
             unsigned(cfg->enabled), listText(cfg->interfaces).c_str(), cfg->cacheSize,
             cfg->activeFlowTimeout, cfg->inactiveFlowTimeout);
    say(std::string("config do set ") + line);

    // Both values must be taken before stop(), which clears the failure texts and running_. An
    // enabled config whose restart failed earlier is not running, and is therefore not started
    // again below.
    auto warningsBefore = targets_.warningsById();
    const bool wasRunning = running_;
    if (old && old->enabled) stop();
    if (cfg->enabled) {
        vo::message r = start(*cfg);
        if (vo::isError(r)) {
            // The settings stay the old ones: so must the device.
            if (old && wasRunning) {
                say("starting the previous config again");
                start(*old);
            }
            // At start-up the holder falls back to the defaults, which
            // leave accounting off.
            if (!old) leave(IDLE_LEAVE);
            targets_.notifyWarnings(warningsBefore);
            return r;
        }
    }
    // The idle limit is touched only at start-up or when the enabled flag flips.
    if (!old || old->enabled != cfg->enabled) leave(cfg->enabled ? 0 : IDLE_LEAVE);
    // Set only once the change has succeeded, and before the comparison that follows, because the
    // warnings read this flag.
    ctx_.sampling = cfg->sampling;
    targets_.notifyWarnings(warningsBefore);
    return vo::message();
}

vo::message FlowConfigHolder::cmdUnknown(const vo::message& req, u32 cmd) {
    if (cmd == CMD_GETSTATS) return getFlowStats();
    return TypedHolder::cmdUnknown(req, cmd);
}

vo::message FlowConfigHolder::getFlowStats() {
    vo::message reply;
    // A stopped device gives an empty reply rather than an error; a failed call below does the
    // same.
    if (!running_) return reply;
    StatsRecord rec{};
    if (ctx_.device.ioctl(FLOW_IOCTL_GET_STATS, rec.data()) != 0) {
        say(std::string("get stats failed: ") + strerror(errno));
        return reply;
    }
    std::array<u32, 4> w = statsWords(rec);
    for (u32 i = 0; i < 4; ++i) reply.insert<u32>(i + 1, w[i]);
    return reply;
}

// ---- the program ----

namespace {

// Runs as the first member initialiser, so this line is logged before the handlers exist and the
// size is ready for the default cache size.
u32 announcedMemorySize(vo::Looper& loop) {
    u32 m = queryMemorySize(loop);
    say("main in: memorySize:" + std::to_string(m) +
        ", default cacheSize:" + std::to_string(defaultCacheSize(m)));
    return m;
}

}  // namespace

FlowTally::FlowTally(vo::Looper& loop)
    : memorySize_(announcedMemorySize(loop)),
      targets(ctx),
      config(ctx, targets, defaultCacheSize(memorySize_), &loop) {
    // If the stored settings are enabled, the device is already running when the targets are
    // restored, and each one is added to it as it is loaded.
    config.init();
    targets.init();
    loop.addHandler(CONFIG_HANDLER, &config);
    loop.addHandler(TARGET_HANDLER, &targets);
}

}  // namespace flow
