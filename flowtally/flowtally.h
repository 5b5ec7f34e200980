// flowtally: the configuration of flow accounting and its export targets,
// kept in stores and driven into the flow-accounting device.
//
//   handler 1  FlowConfigHolder, the global settings (flow_config.h), in
//              record 0 of /vorn/store/flowtally-config; also CMD_GETSTATS
//   handler 2  FlowTargetMap, the export targets (flow_target.h), ids 1 to
//              0xfffffffe, in /vorn/store/flowtally-targets
//
// While accounting is enabled the device is open: every target that is not
// disabled is added, then the start record is issued.  A change of the
// settings closes the device and starts it again; a change of a target is
// passed on at once (its old state removed, its new one added).  The
// policies are the library's: changes need POLICY_WRITE, reads and
// CMD_GETSTATS nothing.
//
// What the device refuses:
//   - a failed start answers the change with the error and leaves the
//     settings as they were; when the old settings were running they are
//     started again (their targets, then their start record), so what the
//     holder shows is what the device runs;
//   - a failed target call is logged and the change is kept, stored and
//     notified, but the target carries the failure in OBJ_WARNINGS (replies
//     and notifications) until a device call on it succeeds.
// The program may be stopped when idle while accounting is disabled and
// stays while it is enabled.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "flow_config.h"
#include "flow_device.h"
#include "flow_target.h"
#include "vo/bus/looper.h"
#include "vo/cfg/typed.h"

namespace flow {

constexpr u32 FLOW_TOPIC = 59;
constexpr u32 CMD_GETSTATS = 0xfe0010;
constexpr u32 CONFIG_HANDLER = 1;
constexpr u32 TARGET_HANDLER = 2;
constexpr const char* CONFIG_STORE = "/vorn/store/flowtally-config";   // sysPath() by vo::Store
constexpr const char* TARGET_STORE = "/vorn/store/flowtally-targets";  // sysPath() by vo::Store
constexpr u32 FIRST_TARGET = 1;
constexpr u32 LAST_TARGET = 0xfffffffe;
// The memory size: u32 key 2 of CMD_GET on the system service's resources.
constexpr u32 SYSTEM_RESOURCES_HANDLER = 2;
constexpr u32 SYSTEM_KEY_MEMORY = 2;
constexpr u32 MEMORY_QUERY_TIMEOUT = 6000;
// Idle limit while accounting is disabled (ticks).
constexpr u32 IDLE_LEAVE = 1000;

// A line of the program's output (standard output).
void say(const std::string& line);

// What both handlers share: the device and the packet sampling of the
// configuration in effect (which the targets' warnings follow).
struct FlowContext {
    FlowDevice device;
    bool sampling = false;
};

// The memory size from the system service, 0 when it does not answer.
u32 queryMemorySize(vo::Handler& via);

class FlowTargetMap : public vo::TypedMap<FlowTarget> {
public:
    explicit FlowTargetMap(FlowContext& ctx);

    vo::Object* newObject() override;
    vo::message doAdd(FlowTarget* t) override;
    vo::message doSet(FlowTarget* old, FlowTarget* t) override;
    vo::message doRemove(FlowTarget* t) override;

    // Adds every target that is not disabled to the open device.
    void addAll();
    // The device was closed: no target is in it any more.
    void deviceClosed();
    // OBJ_WARNINGS of every target by id, and the notification of every
    // target whose warnings are no longer those of `before`.
    std::map<u32, std::vector<std::string>> warningsById() const;
    void notifyWarnings(const std::map<u32, std::vector<std::string>>& before);

private:
    enum class Op { NotOpen, Done, Failed };
    // The device call `request` with the record of t; nothing while the
    // device is closed.  A failure is logged and described in `why`.
    Op targetOp(unsigned long request, const FlowTarget& t, std::string& why);
    // Adds t (unless disabled) and keeps the outcome in its warnings.
    void addOne(FlowTarget& t);

    FlowContext& ctx_;
};

class FlowConfigHolder : public vo::TypedHolder<FlowConfig> {
public:
    // `loop` gets the idle limits (may be null).
    FlowConfigHolder(FlowContext& ctx, FlowTargetMap& targets, u32 defaultCacheSize,
                     vo::Looper* loop);

    vo::Object* newObject() override;
    vo::message apply(FlowConfig* old, FlowConfig* cfg) override {
        return applyFlowConfig(old, cfg);
    }
    vo::message cmdUnknown(const vo::message& req, u32 cmd) override;

    vo::message applyFlowConfig(FlowConfig* old, FlowConfig* cfg);
    vo::message getFlowStats();
    // The device has been started (and is open).
    bool running() const { return running_; }

private:
    // Opens the device, adds the targets and issues the start record; an
    // error message when it failed (the device is then closed).
    vo::message start(const FlowConfig& c);
    void stop();
    void leave(u32 ticks);

    FlowContext& ctx_;
    FlowTargetMap& targets_;
    u32 defaultCacheSize_;
    vo::Looper* loop_;
    bool running_ = false;
};

// The program's handlers, made as main makes them before the loop runs:
// the memory size from the system service, the default cache size from
// it, the settings restored (starting the device when they are enabled),
// then the targets (each restored target reaching the device), both
// registered in `loop`.
class FlowTally {
public:
    explicit FlowTally(vo::Looper& loop);

    u32 memorySize() const { return memorySize_; }

private:
    u32 memorySize_;

public:
    FlowContext ctx;
    FlowTargetMap targets;
    FlowConfigHolder config;
};

}  // namespace flow
