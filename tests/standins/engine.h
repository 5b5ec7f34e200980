// The engine of the stand-in services: programs that play the platform's
// outside services (system service, interface manager, user service, ...)
// for daemons under test.  A stand-in is started by the real loader from a
// program description like any program; what it serves comes from its
// fixture, a scenario file (progs/scenario.h) at
// <root>/vorn/etc/scenario/<name> for the program installed as <name>,
// read once at start after the program's own defaults.  A stand-in runs
// only under a sandbox root (VO_ROOT) and touches nothing outside it: it
// reads the kernel's links of its namespace, never changes them.
//
// Handlers.  H in the directives is a handler id (0 to 0xefffff; 0 is a
// handler of its own, [20,0], not the loop) or "loop" for the program's own
// path.  A handler may be a holder (fields answered to CMD_GET, merged by
// CMD_SET), a map (objects by id: CMD_GETOBJ, CMD_SETOBJ, CMD_GETALL,
// CMD_GETCOUNT, CMD_STOPGETALL), both, or neither (answers from the table
// only).  CMD_SET and CMD_SETOBJ need policy bit 0x80 unless a `policy`
// directive says otherwise; an accepted change merges the request's fields
// (everything but system keys, OBJ_ID and OBJ_FLAGS; SYS_UNSET removes
// typed ids) and queues a change notification (CMD_OBJ_CHANGED) for the
// handler's subscribers.  Subscriptions are the bus library's (CMD_SUBSCRIBE
// with SYS_SUBSCRIBE_CMD); `notify` sends to every subscriber of that
// command, whatever its filter.
//
// Get-all: objects in index order (ascending id, unless an `index`
// directive names the fields that order them); OBJ_CONTINUE names the
// first object of the batch asked for (the object itself is listed), one
// that is not in the map answers ERR_NO_OBJECT with an empty text.
// OBJ_START_KEY positions the batch instead: {OBJ_CONTINUE p} (the form of
// tables that start by key) is OBJ_CONTINUE p; other fields are index
// fields (those of the `index` directive present in it, OBJ_ID when there
// is none), and the batch starts at the object whose index fields equal
// them (none: ERR_NO_OBJECT), or, with OBJ_DYNAMIC true in it, at the
// first object whose index fields are at or after them (a lower bound; a
// key with fewer fields compares as a prefix).  A start key naming no index
// field answers ERR_BAD_VALUE.  Numbers compare as numbers, strings and
// raw fields by length, then octets (the order of their SNMP index).  The
// request's fields of the keys of a `filter` directive list only the
// objects with the same field and value.  A batch holds at most
// min(OBJ_MAX_COUNT, page) objects (OBJ_MAX_COUNT 0 or absent, or a
// `maxcount H ignore` handler: page) and ends before the object that
// would take its entries past 0x4000 bytes (one object always goes); the
// reply's OBJ_CONTINUE names the next object listed, absent after the
// last.  Each entry is OBJ_ID plus the object's
// fields.  CMD_STOPGETALL is answered with an empty message.  CMD_GETCOUNT
// answers OBJ_COUNT.  A handler that is not a map answers these with
// ERR_NOT_SUPPORTED, one that is not a holder CMD_GET and CMD_SET.
//
// Directives (besides the scenario syntax; CMD is a number or * for every
// command, PATH ids separated by commas, "loop" as PATH: the empty path):
//   holder H [FIELD...]         H is a holder with exactly these fields
//   fields H FIELD...           merges fields into H's holder
//   handler H                   H exists (answers from the table and the
//                               service only, until it is made more)
//   map H                       H is a map with no objects (any it had go)
//   page H N                    get-all batches of H hold at most N objects
//                               (default 1000)
//   index H [KEY...]            H's objects are in the order of these
//                               fields (bare keys; none: id order), ties
//                               in id order
//   filter H [KEY...]           get-all of H lists only the objects whose
//                               field of each of these keys equals the
//                               request's (when the request has it)
//   maxcount H obey|ignore      get-all of H honours OBJ_MAX_COUNT or not
//                               (a server that sends more than asked)
//   object H ID [FIELD...]      object ID of map H has exactly these fields
//   update H ID FIELD...        merges fields into object ID
//   remove H ID                 object ID leaves map H
//   reply H CMD [FIELD...]      CMD on H is answered with these fields
//   error H CMD CODE [TEXT]     ... with error CODE (TEXT, default empty)
//   delay H CMD MS              answers to CMD on H leave MS ms late
//   silent H CMD                CMD on H is neither answered nor served
//   clear H CMD                 drops reply, error, delay and silent of CMD
//   policy H CMD BITS           CMD on H needs policy BITS (0: none)
//   notify H CMD [FIELD...]     sends {SYS_COMMAND CMD, fields} from H to
//                               H's subscribers of CMD
//   send H PATH CMD [FIELD...]  sends a command from H (not a request)
//   request H PATH CMD [FIELD...]  sends a request from H; the answer is
//                               recorded
// A reply or error answers before the service's own behaviour and the
// standard commands (but after the policy check); an exact command before
// `*`.  Object changes made by directives while the program runs notify
// like accepted CMD_SETOBJ.  Directives of the file that send (notify,
// send, request) run once the loop runs.  Each program adds directives of
// its own (see its source).  A file the program cannot read or does not
// understand makes it print the line and the reason and exit with status 2
// before READY.
//
// Records.  Every message the stand-in receives (requests, commands,
// notifications, replies to its own requests, death notices; not the
// loader's control messages and not the control commands below) and every
// message it sends on its own is appended to <root>/ram/standin/<name>.rec
// as one frame: a u32 little-endian length and a flattened message with
// the KEY_REC_* fields of standin.h (sequence number, time, direction, the
// message as it came, its SYS_TO the path inside the program; the outcome
// "answered", "error", "delayed MS", "silent", "deferred" (answered later
// by the service), "unreachable", "no reply" (not a request), "forwarded",
// "dropped", "sent", "reply"; the answer; the service's event, e.g.
// "reboot").  Each record is
// written with one write() before the answer leaves, so a test that has
// the answer finds the record.  Secrets (passwords) are recorded as
// "sha256:" and the hex digest of the text.
//
// Control commands (standin.h) on the program's own path from senders with
// an all-ones policy: CMD_APPLY runs directives while the program runs
// (all checked first; one bad line changes nothing), CMD_INFO tells the
// name, pid and record file.  Stand-ins stay running (setupLeave(0)).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"
#include "standin.h"
#include "vo/bus/handler.h"
#include "vo/bus/looper.h"
#include "vo/bus/message.h"

namespace standin {

using vo::message;
using vo::Path;
using vo::u64;

// The handler number of the program's own path in directives and hooks.
constexpr u32 LOOP = 0xffffffff;
// Handler ids a fixture may use (the bus library keeps 0xf00000 and up).
constexpr u32 LAST_HANDLER = 0xefffff;
constexpr u32 ANY_CMD = 0xffffffff;
constexpr u32 DEFAULT_PAGE = 1000;
constexpr size_t BATCH_BYTES = 0x4000;

// What one handler (or the loop) serves.
struct Conf {
    bool holder = false;
    message fields;
    bool map = false;
    std::map<u32, message> objects;  // id -> fields (without OBJ_ID)
    u32 page = DEFAULT_PAGE;
    std::vector<u32> index;    // keys ordering the objects (empty: ids)
    std::vector<u32> filters;  // keys a get-all may filter on
    bool ignoreMax = false;    // OBJ_MAX_COUNT not looked at
    std::map<u32, message> answers;  // command (ANY_CMD) -> fixed answer
    std::map<u32, u32> delays;       // command -> ms
    std::set<u32> silent;

    const message* answer(u32 cmd) const;
    u32 delayMs(u32 cmd) const;
    bool isSilent(u32 cmd) const;

    // The standard commands on this configuration (pure: no sending).
    message get() const;
    message getObj(u32 id) const;
    message getAll(u32 start, u32 count) const;
    // Get-all as a request asks it (position, start key, filters, count).
    message getAll(const message& req) const;
    // The object ids in index order.
    std::vector<u32> order() const;
    message entry(u32 id) const;  // {OBJ_ID id} + fields, or {OBJ_ID, OBJ_GONE 1}
};

// The fields a change takes from a request: every field but system keys,
// OBJ_ID and OBJ_FLAGS; SYS_UNSET's typed ids are removed from `into`.
void mergeChange(message& into, const message& req);
// "sha256:<hex>" of a text (what records keep of a secret).
std::string secretDigest(const std::string& text);

class Engine;

// Work checked at parse time and done afterwards.
using Op = std::function<void()>;

// What one program adds to the engine.  Every hook has a default that
// does nothing.
class Service {
public:
    virtual ~Service();
    // Directives applied before the fixture (the program's defaults).
    virtual std::string defaults() const;
    // A directive the engine does not know: true when this service knows
    // the word; then either err is set (bad arguments) or op (may stay
    // empty) does the work.
    virtual bool directive(Engine& e, const scenario::Line& l, Op& op, std::string& err);
    // Before the standard behaviour of handler h (LOOP for the loop) for a
    // command that passed the policy check and found no fixed answer: true
    // when `out` is the answer (vo::noReply() for one sent later; then set
    // *event for the record, when wanted).
    virtual bool serve(Engine& e, vo::Handler& self, u32 h, const message& req, u32 cmd,
                       message& out, std::string& event);
    // A message whose path names no handler of the program: true when the
    // service took it (the record's outcome is then `outcome`).
    virtual bool route(Engine& e, message& msg, std::string& outcome);
    // The loader's death notice of a peer (SYS_FROM[0]).
    virtual void disconnected(Engine& e, const message& msg);
    // Takes secrets out of the copy of a message that is recorded.
    virtual void redact(message& recorded);
    // Once the loop runs.
    virtual void started(Engine& e);
};

class Engine {
public:
    // name: the name the program is installed as (record and fixture file).
    Engine(std::string name, Service& svc);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::string& name() const { return name_; }
    Service& service() { return svc_; }
    vo::Looper& loop();

    // Parses and checks every directive, then runs them all; false and err
    // ("line N: word: why") with nothing changed on the first bad one.
    bool apply(const std::vector<scenario::Line>& lines, std::string& err);
    bool applyText(const std::string& text, std::string& err);
    // True once the loop runs (directives then notify and send at once).
    bool running() const { return running_; }
    // Runs the directives that waited for the loop, then Service::started
    // (standinMain calls it from the loop's first pass; tests call it).
    void start();

    // The configuration of handler h (LOOP: the loop), created on first use.
    Conf& conf(u32 h);
    Conf* findConf(u32 h);
    vo::Handler* handler(u32 h);
    std::vector<u32> handlers() const;

    // Object changes that notify subscribers (CMD_OBJ_CHANGED).
    void setObject(u32 h, u32 id, message fields);
    void updateObject(u32 h, u32 id, const message& fields);
    void removeObject(u32 h, u32 id);
    void notifyChange(u32 h, u32 id, bool gone = false);
    // {SYS_COMMAND cmd} + fields to h's subscribers of cmd.
    void notify(u32 h, u32 cmd, message fields);
    // A message from h (SYS_FROM [h], [] for LOOP) to `to`; a request when
    // asked (its answer is recorded).  false when it could not be written.
    bool send(u32 h, const Path& to, u32 cmd, message fields, bool request);

    // Records (see above).
    void record(u32 dir, const message& msg, const std::string& outcome,
                const message* reply = nullptr, const std::string& event = "");
    const std::string& recordPath() const { return recPath_; }
    u32 recordCount() const { return seq_; }
    // Opens the record file (its folder made as needed); false with err.
    bool openRecords(std::string& err);

    // Parsing helpers for services: handler ("loop" or an id), command
    // (number or *), path ("loop" or scenario::parseIds).
    static bool parseHandler(const std::string& s, u32& h);
    static bool parseCmd(const std::string& s, u32& cmd);
    static bool parsePath(const std::string& s, Path& p);

    // The loop dispatch (the loop class calls it).
    void dispatch(message& msg);
    message control(const message& req, u32 cmd);

private:
    struct Node;
    class Loop;
    bool compile(const scenario::Line& l, Op& op, std::string& err);
    Node* node(u32 h);

    std::string name_;
    Service& svc_;
    std::unique_ptr<Loop> loop_;
    std::map<u32, std::unique_ptr<Node>> nodes_;
    bool running_ = false;
    std::vector<Op> atStart_;
    int recFd_ = -1;
    std::string recPath_;
    u32 seq_ = 0;
    u32 nextRequest_ = 0x40000000;
    std::map<u32, u64> myRequests_;  // request id -> sent at (ms)
};

// main() of a stand-in program: refuses to run without a sandbox root,
// reads the defaults and the fixture, opens the record file, registers the
// handlers and runs the loop.  Exit status 2 on a bad fixture.
int standinMain(int argc, char** argv, Service& svc);

}  // namespace standin
