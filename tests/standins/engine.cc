/*
 * Plays a bus service from a script: directives fill a Conf for the loop and for numbered
 * handlers, and incoming messages are answered from those Confs. Text becomes lines, compile()
 * turns a line into a closure, and apply() runs the closures or queues the sending ones until
 * start(). A message enters through Loop, goes to Engine::dispatch(), then to the handler its path
 * names, and its outcome is recorded before a reply leaves. The Service object can add directives,
 * serve commands and route unknown paths, and it reports what it did through the shared string
 * g_event. standinMain() applies defaults before the fixture, opens the record file, then runs the
 * loop.
 */
#include "engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>

#include "vo/bus/error.h"
#include "vo/bus/ids.h"
#include "vo/cipher/sha256.h"
#include "vo/core/clock.h"
#include "vo/core/sys.h"

namespace standin {

using vo::CMD_NONE;
using vo::errorMsg;
using vo::ID_NONE;
using vo::OBJ_ID;

// ---------------------------------------------------------------- helpers

namespace {

// Tests bits 16 to 23 of the key: 0xff0012 is a system key, 0x00ff12 is not.
bool isSystemKey(u32 key) { return (key & 0xff0000) == 0xff0000; }

// Renders {3, 7} as "[3,7]" and an empty path, the loop's own, as "[]".
std::string pathText(const Path& p) {
    std::string s = "[";
    for (size_t i = 0; i < p.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(p[i]);
    }
    return s + "]";
}

std::string hex(u32 v) {
    // The longest result, "0xffffffff", takes 11 bytes with its terminator. The # flag adds no
    // prefix to zero, which prints as "0".
    char b[16];
    snprintf(b, sizeof b, "%#x", v);
    return b;
}

}  // namespace

// Overlays the fields of a set request on stored ones and leaves untouched what the request does
// not name. Shared by cmdSet, cmdSetObj and updateObject, so a scripted update follows the same
// rules as one from the bus.
void mergeChange(message& into, const message& req) {
    for (const auto& [tid, v] : req) {
        u32 key = vo::keyOf(tid);
        // Addressing fields and the object's id and flags describe the request, not the state.
        // Stored, they would come back in later replies.
        if (isSystemKey(key) || key == OBJ_ID || key == vo::OBJ_FLAGS) continue;
        into.set(tid, v);
    }
    // Runs after the sets, so a field both set and listed as unset ends up erased.
    for (u32 tid : req.getVector<u32>(vo::SYS_UNSET)) into.erase(tid);
}

std::string secretDigest(const std::string& text) {
    vo::SHA256 h;
    unsigned char d[vo::SHA256::kDigestSize];
    h.update(text.data(), text.size());
    h.digest(d);
    std::string out = "sha256:";
    for (unsigned char c : d) {
        // Two hex digits plus the terminator; %02x keeps the leading zero, so 0x0a gives "0a" and
        // the digest has a fixed length.
        char b[3];
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// ---------------------------------------------------------------- Conf

const message* Conf::answer(u32 cmd) const {
    // An entry for the exact command wins over the one for ANY_CMD. The result points into the
    // answers map and is null when neither exists, so a caller must copy it before the entry can
    // change.
    auto it = answers.find(cmd);
    if (it == answers.end()) it = answers.find(ANY_CMD);
    return it == answers.end() ? nullptr : &it->second;
}

u32 Conf::delayMs(u32 cmd) const {
    auto it = delays.find(cmd);
    // The wildcard delay applies just where the command has no entry of its own; with neither, 0
    // means reply at once.
    if (it == delays.end()) it = delays.find(ANY_CMD);
    return it == delays.end() ? 0 : it->second;
}

// Unlike answers and delays, the two entries add up: once ANY_CMD is silent, a single command
// cannot be exempted.
bool Conf::isSilent(u32 cmd) const { return silent.count(cmd) || silent.count(ANY_CMD); }

message Conf::get() const {
    if (!holder) return errorMsg(vo::ERR_NOT_SUPPORTED, "");
    return fields;
}

message Conf::entry(u32 id) const {
    message m;
    auto it = objects.find(id);
    // An unknown id yields a message with the id and a gone mark, not an error. getObject() relies
    // on this for removed objects, while getObj() checks first and returns ERR_NO_OBJECT.
    if (it == objects.end()) {
        m.insert<u32>(OBJ_ID, id);
        m.insert<u32>(vo::OBJ_GONE, 1);
        return m;
    }
    m = it->second;
    // The id is the map key and is left out of the stored fields by setObject() and mergeChange(),
    // so it is put back here.
    m.insert<u32>(OBJ_ID, id);
    return m;
}

message Conf::getObj(u32 id) const {
    if (!map) return errorMsg(vo::ERR_NOT_SUPPORTED, "");
    if (!objects.count(id)) return errorMsg(vo::ERR_NO_OBJECT, "");
    return entry(id);
}

message Conf::getAll(u32 start, u32 count) const {
    message req;
    // ID_NONE and a count of 0 mean "from the beginning" and "no limit of the caller's"; leaving
    // the fields out says the same to the request form below.
    if (start != ID_NONE) req.insert<u32>(vo::OBJ_CONTINUE, start);
    if (count) req.insert<u32>(vo::OBJ_MAX_COUNT, count);
    return getAll(req);
}

namespace {

// The field of `key` in an object (any type; OBJ_ID is the object's id).
std::optional<vo::Value> indexField(const message& fields, u32 id, u32 key) {
    // Stored fields do not carry the id, so it has to come from the map key.
    if (key == OBJ_ID) return vo::Value(id);
    for (const auto& [tid, v] : fields)
        if (vo::keyOf(tid) == key) return v;
    return std::nullopt;
}

// Length decides first, so "b" sorts before "aa". Past that test both sizes are equal, which is
// what lets memcmp read a.size() octets from either side.
template <class S>
int byLengthThenOctets(const S& a, const S& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = memcmp(a.data(), b.data(), a.size());
    return c < 0 ? -1 : c > 0;
}

// Index order of two values: a missing one first, then by type code,
// numbers as numbers, strings and raw by length then octets.
int compareValues(const std::optional<vo::Value>& a, const std::optional<vo::Value>& b) {
    // Two missing values are equal; otherwise the missing one is smaller. Past this line both can
    // be dereferenced.
    if (!a || !b) return a ? 1 : b ? -1 : 0;
    u32 ca = vo::valueCode(*a), cb = vo::valueCode(*b);
    // Differing types are settled here, so the std::get calls below ask b for the type that a was
    // found to hold.
    if (ca != cb) return ca < cb ? -1 : 1;
    // Widens u32 and bool to u64 and compares instead of subtracting, so large unsigned values
    // cannot wrap to the wrong sign.
    auto num = [](u64 x, u64 y) { return x < y ? -1 : x > y; };
    if (auto* x = std::get_if<u32>(&*a)) return num(*x, std::get<u32>(*b));
    if (auto* x = std::get_if<u64>(&*a)) return num(*x, std::get<u64>(*b));
    if (auto* x = std::get_if<bool>(&*a)) return num(*x, std::get<bool>(*b));
    if (auto* x = std::get_if<std::string>(&*a))
        return byLengthThenOctets(*x, std::get<std::string>(*b));
    if (auto* x = std::get_if<vo::bytes>(&*a))
        return byLengthThenOctets(*x, std::get<vo::bytes>(*b));
    if (auto* x = std::get_if<vo::Addr6>(&*a)) {
        const vo::Addr6& y = std::get<vo::Addr6>(*b);
        int c = memcmp(x, &y, sizeof y);
        return c < 0 ? -1 : c > 0;
    }
    // A type with no branch above compares equal, which leaves the decision to the next index key
    // or to the stable sort.
    return 0;
}

// Keys that steer where a listing starts. They may appear in a start key without being index
// fields.
bool isPositionKey(u32 key) { return key == vo::OBJ_DYNAMIC || key == vo::OBJ_CONTINUE; }

}  // namespace

// Gives the listing order that getAll() pages through. It is computed anew per call, so changes to
// objects or to the index show at once.
std::vector<u32> Conf::order() const {
    std::vector<u32> ids;
    for (const auto& [id, o] : objects) ids.push_back(id);
    if (index.empty()) return ids;
    // Index keys are tried in turn until one differs. Objects equal in all of them keep the order
    // in which the map gave them, so paging stays repeatable.
    std::stable_sort(ids.begin(), ids.end(), [this](u32 a, u32 b) {
        const message& fa = objects.at(a);
        const message& fb = objects.at(b);
        for (u32 k : index) {
            int c = compareValues(indexField(fa, a, k), indexField(fb, b, k));
            if (c) return c < 0;
        }
        return false;
    });
    return ids;
}

// Builds one batch in three steps: find the start position, collect matching objects up to the
// count and byte limits, then name the object at which the next batch starts.
message Conf::getAll(const message& req) const {
    if (!map) return errorMsg(vo::ERR_NOT_SUPPORTED, "");
    const std::vector<u32> ids = order();
    size_t at = 0;
    std::optional<u32> from;
    if (req.has<u32>(vo::OBJ_CONTINUE)) from = req.get<u32>(vo::OBJ_CONTINUE);
    if (req.has<message>(vo::OBJ_START_KEY)) {
        const message sk = req.get<message>(vo::OBJ_START_KEY);
        if (sk.has<u32>(vo::OBJ_CONTINUE)) {
            // A continue id inside the start key replaces one at the top level of the request.
            from = sk.get<u32>(vo::OBJ_CONTINUE);
        } else if (!sk.empty()) {
            // The index fields the key has, in index order.
            std::vector<std::pair<u32, vo::Value>> keys;
            // Without an index the object id acts as the single index field, matching the order
            // that order() gives then.
            for (u32 k : index.empty() ? std::vector<u32>{OBJ_ID} : index)
                for (const auto& [tid, v] : sk)
                    if (vo::keyOf(tid) == k) keys.emplace_back(k, v);
            // A field that is neither an index field nor a position key is refused, because it
            // could not influence the position and would otherwise be silently ignored.
            for (const auto& [tid, v] : sk) {
                u32 k = vo::keyOf(tid);
                bool known = std::any_of(keys.begin(), keys.end(),
                                         [k](const auto& kv) { return kv.first == k; });
                if (!isPositionKey(k) && !known)
                    return errorMsg(vo::ERR_BAD_VALUE, "start key names no index field");
            }
            // Negative while the object sorts before the start key. Index fields absent from the
            // key are not compared: with index 1,2 and a key holding just 1=5, the objects (5,1)
            // and (5,9) both give 0.
            auto cmp = [&](u32 id) {
                for (const auto& [k, want] : keys) {
                    int c = compareValues(indexField(objects.at(id), id, k), want);
                    if (c) return c;
                }
                return 0;
            };
            while (at < ids.size() && cmp(ids[at]) < 0) ++at;
            // Without OBJ_DYNAMIC the key must hit an object. For ids 2, 5, 9 and no index, key 4
            // fails, but with OBJ_DYNAMIC the listing starts at 5; key 12 then gives an empty list
            // with no continue id.
            if (!sk.get<bool>(vo::OBJ_DYNAMIC, false) && (at == ids.size() || cmp(ids[at]) != 0))
                return errorMsg(vo::ERR_NO_OBJECT, "");
            // The position is already in at; a continue id from the request's top level would
            // override it below.
            from.reset();
        }
    }
    if (from) {
        auto it = std::find(ids.begin(), ids.end(), *from);
        // The object to continue from may have been removed between two batches; the caller then
        // gets an error and not a list that starts elsewhere.
        if (it == ids.end()) return errorMsg(vo::ERR_NO_OBJECT, "");
        at = size_t(it - ids.begin());
    }
    // Filters: the request's fields of the filter keys.
    std::vector<std::pair<u32, vo::Value>> wanted;
    for (const auto& [tid, v] : req)
        if (std::find(filters.begin(), filters.end(), vo::keyOf(tid)) != filters.end())
            wanted.emplace_back(tid, v);
    // An object is listed if it has all wanted fields with the same type and an equal value.
    // Lookup is by tid, so a field of the same key but another type does not match. With no
    // filters wanted, everything is listed.
    auto listed = [&](u32 id) {
        const message& o = objects.at(id);
        for (const auto& [tid, v] : wanted) {
            const vo::Value* have = o.find(tid);
            if (!have || !(*have == v)) return false;
        }
        return true;
    };
    // A count of 0, whether sent or assumed, asks for no limit; ignoreMax makes a real count look
    // like that.
    const u32 count = ignoreMax ? 0 : req.get<u32>(vo::OBJ_MAX_COUNT, 0);
    u32 limit = page;
    // The count can lower the batch size but not raise it: with page 10, a count of 3 gives 3 and
    // a count of 50 gives 10.
    if (count != 0 && count < limit) limit = count;
    std::vector<message> list;
    size_t bytes = 0;
    for (; at < ids.size(); ++at) {
        // Filtering comes before the limit test, so a full batch still skips ahead to the next
        // matching object. The continue id is therefore set just when something is left to list.
        if (!listed(ids[at])) continue;
        if (list.size() >= limit) break;
        message e = entry(ids[at]);
        size_t n = e.max_length();
        // The first object goes in whatever its size. Otherwise one larger than BATCH_BYTES would
        // give an empty batch that continues at itself forever.
        if (!list.empty() && bytes + n > BATCH_BYTES) break;
        bytes += n;
        list.push_back(std::move(e));
    }
    message r;
    r.insert_vector<message>(vo::OBJ_LIST, std::move(list));
    // Names the first object not delivered, and the next call starts at it: ids 1 to 4 with page 2
    // give 1 and 2, then continue at 3.
    if (at < ids.size()) r.insert<u32>(vo::OBJ_CONTINUE, ids[at]);
    return r;
}

// ---------------------------------------------------------------- Service

Service::~Service() = default;
std::string Service::defaults() const { return ""; }
// False with the error text left alone makes apply() report an unknown directive.
bool Service::directive(Engine&, const scenario::Line&, Op&, std::string&) { return false; }
// False hands the command on to the base class's handling in Served::handleCmd().
bool Service::serve(Engine&, vo::Handler&, u32, const message&, u32, message&, std::string&) {
    return false;
}
// False makes dispatch() treat the path as unreachable.
bool Service::route(Engine&, message&, std::string&) { return false; }
void Service::disconnected(Engine&, const message&) {}
void Service::redact(message&) {}
void Service::started(Engine&) {}

// ---------------------------------------------------------------- handlers

namespace {

// A handler (or the loop) serving a Conf.
template <class Base>
class Served : public Base {
public:
    Served(Engine& e, u32 h, std::string* event) : e_(e), h_(h), event_(event) {
        this->policies_.set_write_policy(vo::POLICY_WRITE);
    }
    Conf conf;

    // A scripted answer comes first, then the service, then the base class, which may lead to the
    // cmd methods below. A reply or error directive can thus override anything the service
    // implements.
    message handleCmd(const message& req, u32 cmd) override {
        // A wildcard answer must not swallow the disconnect notice, which the service and the base
        // class still have to see.
        if (cmd != vo::CMD_DISCONNECTED)
            if (const message* a = conf.answer(cmd)) return *a;
        message out;
        if (e_.service().serve(e_, *this, h_, req, cmd, out, *event_)) return out;
        return Base::handleCmd(req, cmd);
    }
    message cmdGet(const message&) override { return conf.get(); }
    message cmdSet(const message& req) override {
        if (!conf.holder) return errorMsg(vo::ERR_NOT_SUPPORTED, "");
        mergeChange(conf.fields, req);
        // ID_NONE stands for the handler's own fields, as opposed to an object of its map;
        // getObject() reads it the same way.
        this->notifyChange(ID_NONE);
        return message();
    }
    message cmdGetObj(const message&, u32 id) override { return conf.getObj(id); }
    message cmdSetObj(const message& req, u32 id) override {
        if (!conf.map) return errorMsg(vo::ERR_NOT_SUPPORTED, "");
        auto it = conf.objects.find(id);
        if (it == conf.objects.end()) return errorMsg(vo::ERR_NO_OBJECT, "");
        mergeChange(it->second, req);
        this->notifyChange(id);
        return message();
    }
    message cmdGetAll(const message& req, u32, u32) override { return conf.getAll(req); }
    message cmdStopGetAll(const message&) override {
        return conf.map ? message() : errorMsg(vo::ERR_NOT_SUPPORTED, "");
    }
    // A handler without a map returns 0xffffffff, which keeps it apart from one whose map is
    // empty.
    u32 getCount() override { return conf.map ? u32(conf.objects.size()) : 0xffffffff; }
    message getObject(u32 id, u32) override {
        // The handler's own fields are returned bare, without an object id.
        if (id == ID_NONE && conf.holder) return conf.fields;
        return conf.entry(id);
    }

protected:
    Engine& e_;
    u32 h_;
    std::string* event_;
};

}  // namespace

struct Engine::Node : Served<vo::Handler> {
    using Served::Served;
};

class Engine::Loop : public Served<vo::Looper> {
public:
    using Served::Served;
    // Sends the loop's traffic through Engine::dispatch(), which picks the target and keeps the
    // records.
    void dispatchMessage(message& msg) override { e_.dispatch(msg); }
    // The qualified call skips the override above; an unqualified one would lead back into
    // Engine::dispatch() and recurse.
    void baseDispatch(message& msg) { vo::Looper::dispatchMessage(msg); }
};

// The event of the message being dispatched (set by Service::serve).
static std::string g_event;

Engine::Engine(std::string name, Service& svc)
    : name_(std::move(name)), svc_(svc), loop_(std::make_unique<Loop>(*this, LOOP, &g_event)) {}

Engine::~Engine() {
    // Handlers leave the loop before they are destroyed, so it holds no pointer to a dead one.
    // Handler 0 was not added by node() and is skipped.
    for (auto& [h, n] : nodes_)
        if (h != 0) loop_->removeHandler(h);
    nodes_.clear();
    loop_.reset();
    if (recFd_ >= 0) close(recFd_);
}

vo::Looper& Engine::loop() { return *loop_; }

// Creates the handler on first use. Existence matters: dispatch() accepts a path if its first id
// is in nodes_, so merely naming a handler in a directive makes it reachable.
Engine::Node* Engine::node(u32 h) {
    auto it = nodes_.find(h);
    if (it != nodes_.end()) return it->second.get();
    auto n = std::make_unique<Node>(*this, h, &g_event);
    Node* p = n.get();
    nodes_.emplace(h, std::move(n));
    // Handler 0 is not the loop's to dispatch (its id 0 names the loop
    // there): dispatch() hands it its messages.
    if (h != 0) loop_->addHandler(h, p);
    return p;
}

// Creates a missing handler through node(); findConf() is the lookup that returns null instead.
Conf& Engine::conf(u32 h) { return h == LOOP ? loop_->conf : node(h)->conf; }

Conf* Engine::findConf(u32 h) {
    if (h == LOOP) return &loop_->conf;
    auto it = nodes_.find(h);
    return it == nodes_.end() ? nullptr : &it->second->conf;
}

vo::Handler* Engine::handler(u32 h) {
    if (h == LOOP) return loop_.get();
    return node(h);
}

std::vector<u32> Engine::handlers() const {
    std::vector<u32> out;
    for (const auto& [h, n] : nodes_) out.push_back(h);
    return out;
}

// ---------------------------------------------------------------- changes

void Engine::notifyChange(u32 h, u32 id, bool gone) { handler(h)->notifyChange(id, gone); }

// Replaces the object whole, so fields it had before are lost; updateObject() is the merging form.
// Either one turns the handler into a map.
void Engine::setObject(u32 h, u32 id, message fields) {
    Conf& c = conf(h);
    c.map = true;
    fields.remove<u32>(OBJ_ID);
    c.objects[id] = std::move(fields);
    notifyChange(h, id);
}

void Engine::updateObject(u32 h, u32 id, const message& fields) {
    Conf& c = conf(h);
    c.map = true;
    // The subscript creates a missing object, so an update of an unknown id adds it.
    mergeChange(c.objects[id], fields);
    notifyChange(h, id);
}

void Engine::removeObject(u32 h, u32 id) {
    Conf& c = conf(h);
    // Nothing is announced for an id that was not there.
    if (c.objects.erase(id)) notifyChange(h, id, true);
}

void Engine::notify(u32 h, u32 cmd, message fields) {
    fields.insert<u32>(vo::SYS_COMMAND, cmd);
    vo::Handler* hd = handler(h);
    record(DIR_OUT, fields, "sent", nullptr, "notify");
    hd->sendNotify(fields);
}

bool Engine::send(u32 h, const Path& to, u32 cmd, message fields, bool request) {
    fields.insert_vector<u32>(vo::SYS_TO, to);
    // The loop sends from an empty path, a handler from a path holding its own id.
    fields.insert_vector<u32>(vo::SYS_FROM, h == LOOP ? Path{} : Path{h});
    fields.insert<u32>(vo::SYS_COMMAND, cmd);
    if (request) {
        u32 rid = nextRequest_++;
        // After wrapping, numbering restarts at 0x40000000. Id 0 is avoided because dispatch()
        // reads a missing request id as 0.
        if (nextRequest_ == 0) nextRequest_ = 0x40000000;
        fields.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
        fields.insert<u32>(vo::SYS_REQUEST_ID, rid);
        fields.insert<bool>(vo::SYS_WANTREPLY, true);
        // Bounds the table when requests go unanswered. A late reply to a dropped entry is no
        // longer recognised as ours and goes to the base dispatch.
        if (myRequests_.size() >= 1000) myRequests_.erase(myRequests_.begin());
        myRequests_[rid] = vo::monotonicMs();
    }
    record(DIR_OUT, fields, "sent");
    return loop_->writeMessage(fields);
}

// ---------------------------------------------------------------- records

bool Engine::openRecords(std::string& err) {
    std::string dir = vo::sysPath("/ram/standin");
    if (!vo::makeDirs(dir)) {
        err = "cannot make " + dir + ": " + strerror(errno);
        return false;
    }
    // The path is stored without the sysPath() mapping, and CMD_INFO reports it in that form.
    recPath_ = "/ram/standin/" + name_ + ".rec";
    std::string p = vo::sysPath(recPath_);
    // O_APPEND keeps the records of earlier runs, and O_NOFOLLOW makes the open fail if the last
    // path component is a symbolic link.
    recFd_ = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (recFd_ < 0) {
        err = "cannot open " + p + ": " + strerror(errno);
        return false;
    }
    return true;
}

void Engine::record(u32 dir, const message& msg, const std::string& outcome, const message* reply,
                    const std::string& event) {
    ++seq_;
    message r;
    r.insert<u32>(KEY_REC_SEQ, seq_);
    r.insert<u64>(KEY_REC_MS, vo::monotonicMs());
    r.insert<u32>(KEY_REC_DIR, dir);
    // Redaction works on a copy, since the caller still has to send or handle the original.
    message copy = msg;
    svc_.redact(copy);
    r.insert<message>(KEY_REC_MSG, copy);
    r.insert<std::string>(KEY_REC_OUTCOME, outcome);
    if (reply) r.insert<message>(KEY_REC_REPLY, *reply);
    if (!event.empty()) r.insert<std::string>(KEY_REC_EVENT, event);
    // The file is appended to across runs, so the process id helps to tell their records apart.
    r.insert<u32>(KEY_REC_PID, u32(getpid()));

    static const char* dirs[] = {"?", "in", "out", "remote"};
    printf("standin %s #%u %s cmd %s to %s from %s: %s%s%s\n", name_.c_str(), seq_,
           dirs[dir <= DIR_REMOTE ? dir : 0], hex(msg.get<u32>(vo::SYS_COMMAND, CMD_NONE)).c_str(),
           pathText(msg.getVector<u32>(vo::SYS_TO)).c_str(),
           pathText(msg.getVector<u32>(vo::SYS_FROM)).c_str(), outcome.c_str(),
           event.empty() ? "" : ", ", event.c_str());
    // Output to a pipe or file is buffered; flushing lets a reader see the line while the process
    // still runs.
    fflush(stdout);

    if (recFd_ < 0) return;
    vo::bytes flat = r.flatten();
    vo::bytes frame(4 + flat.size());
    u32 n = u32(flat.size());
    // Puts the length in front, lowest byte first: 300 bytes, 0x12c, gives 2c 01 00 00. A reader
    // needs it to find where a record ends.
    for (int i = 0; i < 4; ++i) frame[i] = vo::u8(n >> (8 * i));
    memcpy(frame.data() + 4, flat.data(), flat.size());
    // Length and body go out in a single write, so appending keeps them together. A failed or
    // short write is reported on stderr and not retried.
    ssize_t w = write(recFd_, frame.data(), frame.size());
    if (w != ssize_t(frame.size()))
        fprintf(stderr, "standin %s: record %u not written whole: %s\n", name_.c_str(), seq_,
                w < 0 ? strerror(errno) : "short write");
}

// ---------------------------------------------------------------- parsing

bool Engine::parseHandler(const std::string& s, u32& h) {
    if (s == "loop") {
        h = LOOP;
        return true;
    }
    return scenario::parseU32(s, h) && h <= LAST_HANDLER;
}

bool Engine::parseCmd(const std::string& s, u32& cmd) {
    if (s == "*") {
        cmd = ANY_CMD;
        return true;
    }
    // The number that equals ANY_CMD is refused, so a wildcard can be written just as "*".
    return scenario::parseU32(s, cmd) && cmd != ANY_CMD;
}

bool Engine::parsePath(const std::string& s, Path& p) {
    // "loop" leaves the path empty, and an empty path is how messages address the loop.
    p.clear();
    return s == "loop" || scenario::parseIds(s, p);
}

// Checks one directive and turns it into a closure without touching any Conf. On failure err holds
// the reason; an unknown word returns false with err unchanged, which tells apply() to ask the
// service.
bool Engine::compile(const scenario::Line& l, Op& op, std::string& err) {
    const auto& a = l.args;
    auto fail = [&](const std::string& why) {
        err = why;
        return false;
    };
    auto handlerAt = [&](size_t i, u32& h) {
        if (a.size() <= i || !parseHandler(a[i], h)) {
            err = "needs a handler (loop or 0 to " + hex(LAST_HANDLER) + ")";
            return false;
        }
        return true;
    };
    auto cmdAt = [&](size_t i, u32& c, bool any) {
        if (a.size() <= i || !parseCmd(a[i], c) || (!any && c == ANY_CMD)) {
            err = any ? "needs a command (a number or *)" : "needs a command number";
            return false;
        }
        return true;
    };
    auto numAt = [&](size_t i, u32& v, const char* what) {
        if (a.size() <= i || !scenario::parseU32(a[i], v)) {
            err = std::string("needs ") + what;
            return false;
        }
        return true;
    };
    auto fieldsFrom = [&](size_t i, message& m) { return scenario::parseFields(a, i, m, err); };
    const std::string& w = l.word;
    u32 h = 0, cmd = 0, n = 0;
    message m;

    if (w == "holder" || w == "fields") {
        if (!handlerAt(0, h)) return false;
        if (w == "fields" && a.size() < 2) return fail("needs at least one field");
        if (!fieldsFrom(1, m)) return false;
        bool replace = w == "holder";
        // The closure runs after compile() has returned, possibly much later, so it copies the
        // parsed values and keeps no reference to locals.
        op = [this, h, m, replace] {
            Conf& c = conf(h);
            c.holder = true;
            if (replace) c.fields = m;
            else c.fields.merge(m);
            // While the fixture is being loaded, changes are made without announcing them.
            if (running_) notifyChange(h, ID_NONE);
        };
    } else if (w == "map" || w == "handler") {
        if (!handlerAt(0, h)) return false;
        if (a.size() != 1) return fail("takes only the handler");
        if (w == "handler") {
            // Looking up the Conf is the whole effect: it creates the handler, with neither fields
            // nor a map switched on.
            op = [this, h] { conf(h); };
        } else {
            op = [this, h] {
                Conf& c = conf(h);
                c.map = true;
                // The ids are saved and the map emptied before any notice goes out, so a lookup
                // made during a notice already finds the objects gone.
                std::vector<u32> gone;
                for (const auto& [id, o] : c.objects) gone.push_back(id);
                c.objects.clear();
                if (running_)
                    for (u32 id : gone) notifyChange(h, id, true);
            };
        }
    } else if (w == "page") {
        if (!handlerAt(0, h)) return false;
        // A batch size of 0 would make getAll() return empty lists whose continue id never
        // advances.
        if (a.size() != 2 || !scenario::parseU32(a[1], n) || n == 0)
            return fail("needs a batch size of at least 1");
        op = [this, h, n] {
            Conf& c = conf(h);
            c.map = true;
            c.page = n;
        };
    } else if (w == "index" || w == "filter") {
        if (!handlerAt(0, h)) return false;
        std::vector<u32> keys;
        for (size_t i = 1; i < a.size(); ++i) {
            u32 k = 0;
            // Values above KEY_MASK are refused because getAll() compares these with keyOf(tid),
            // which carries no type.
            if (!scenario::parseU32(a[i], k) || k > vo::KEY_MASK) return fail("needs bare keys");
            keys.push_back(k);
        }
        bool isIndex = w == "index";
        op = [this, h, keys, isIndex] {
            Conf& c = conf(h);
            c.map = true;
            (isIndex ? c.index : c.filters) = keys;
        };
    } else if (w == "maxcount") {
        if (!handlerAt(0, h)) return false;
        if (a.size() != 2 || (a[1] != "obey" && a[1] != "ignore")) return fail("takes H obey|ignore");
        bool ignore = a[1] == "ignore";
        op = [this, h, ignore] {
            Conf& c = conf(h);
            c.map = true;
            c.ignoreMax = ignore;
        };
    } else if (w == "object" || w == "update") {
        if (!handlerAt(0, h)) return false;
        // ID_NONE is reserved for the handler's own fields and cannot name an object.
        if (!numAt(1, n, "an object id") || n == ID_NONE) return fail("needs an object id");
        if (w == "update" && a.size() < 3) return fail("needs at least one field");
        if (!fieldsFrom(2, m)) return false;
        if (w == "object")
            op = [this, h, n, m] { setObject(h, n, m); };
        else
            op = [this, h, n, m] { updateObject(h, n, m); };
    } else if (w == "remove") {
        if (!handlerAt(0, h) || !numAt(1, n, "an object id")) return false;
        if (a.size() != 2) return fail("takes the handler and an object id");
        op = [this, h, n] { removeObject(h, n); };
    } else if (w == "reply") {
        if (!handlerAt(0, h) || !cmdAt(1, cmd, true) || !fieldsFrom(2, m)) return false;
        op = [this, h, cmd, m] { conf(h).answers[cmd] = m; };
    } else if (w == "error") {
        u32 code = 0;
        if (!handlerAt(0, h) || !cmdAt(1, cmd, true) || !numAt(2, code, "an error code"))
            return false;
        if (a.size() > 4) return fail("takes H CMD CODE [TEXT]");
        message e = errorMsg(code, a.size() == 4 ? a[3] : "");
        // Errors share the table with reply directives, so the later of the two for a command
        // wins.
        op = [this, h, cmd, e] { conf(h).answers[cmd] = e; };
    } else if (w == "delay") {
        if (!handlerAt(0, h) || !cmdAt(1, cmd, true) || !numAt(2, n, "a delay in ms")) return false;
        if (a.size() != 3) return fail("takes H CMD MS");
        op = [this, h, cmd, n] {
            // A delay of 0 deletes the entry, after which a wildcard delay applies to the command
            // again.
            if (n) conf(h).delays[cmd] = n;
            else conf(h).delays.erase(cmd);
        };
    } else if (w == "silent" || w == "clear") {
        if (!handlerAt(0, h) || !cmdAt(1, cmd, true)) return false;
        if (a.size() != 2) return fail("takes H CMD");
        if (w == "silent")
            op = [this, h, cmd] { conf(h).silent.insert(cmd); };
        else
            op = [this, h, cmd] {
                // Removes just the entries stored under this exact command. Clearing "*" leaves
                // those of single commands, and clearing one command lets the wildcard ones show
                // through.
                Conf& c = conf(h);
                c.answers.erase(cmd);
                c.delays.erase(cmd);
                c.silent.erase(cmd);
            };
    } else if (w == "policy") {
        if (!handlerAt(0, h) || !cmdAt(1, cmd, false) || !numAt(2, n, "policy bits")) return false;
        if (a.size() != 3) return fail("takes H CMD BITS");
        op = [this, h, cmd, n] { handler(h)->getPolicies().set_policy(cmd, n); };
    } else if (w == "notify") {
        if (!handlerAt(0, h) || !cmdAt(1, cmd, false) || !fieldsFrom(2, m)) return false;
        op = [this, h, cmd, m] { notify(h, cmd, m); };
    } else if (w == "send" || w == "request") {
        Path to;
        if (!handlerAt(0, h)) return false;
        if (a.size() < 2 || !parsePath(a[1], to)) return fail("needs a path (ids with commas, or loop)");
        if (!cmdAt(2, cmd, false) || !fieldsFrom(3, m)) return false;
        bool req = w == "request";
        op = [this, h, to, cmd, m, req] { send(h, to, cmd, m, req); };
    } else {
        return false;
    }
    return true;
}

bool Engine::apply(const std::vector<scenario::Line>& lines, std::string& err) {
    struct Step {
        Op op;
        bool action;
    };
    std::vector<Step> steps;
    for (const auto& l : lines) {
        Op op;
        std::string why;
        bool known = compile(l, op, why);
        // The built-in words come first; the service is asked just about words they do not know,
        // not about known ones with bad arguments.
        if (!known && why.empty()) {
            known = svc_.directive(*this, l, op, why);
            if (!known) why = "unknown directive";
        }
        // A reason counts as failure even if the service returned true.
        if (!why.empty()) {
            err = "line " + std::to_string(l.number) + ": " + l.word + ": " + why;
            return false;
        }
        bool action = l.word == "notify" || l.word == "send" || l.word == "request";
        steps.push_back({std::move(op), action});
    }
    for (auto& s : steps) {
        // A service directive may succeed without leaving anything to run.
        if (!s.op) continue;
        // Before start(), sending waits while configuration takes effect at once. A fixture that
        // lists a notify line ahead of a holder line still has the holder's fields in place when
        // the notice goes out.
        if (s.action && !running_) atStart_.push_back(std::move(s.op));
        else s.op();
    }
    return true;
}

bool Engine::applyText(const std::string& text, std::string& err) {
    std::vector<scenario::Line> lines;
    if (!scenario::parse(text, lines, err)) return false;
    return apply(lines, err);
}

// ---------------------------------------------------------------- dispatch

message Engine::control(const message& req, u32 cmd) {
    // A message without the policy field counts as having POLICY_ALL; one marked with any other
    // value is denied.
    if (req.get<u32>(vo::SYS_POLICY, vo::POLICY_ALL) != vo::POLICY_ALL)
        return errorMsg(vo::ERR_DENIED, "");
    switch (cmd) {
    case CMD_APPLY: {
        if (!req.has<std::string>(1)) return errorMsg(vo::ERR_MISSING_ARG, "no directives (string 1)");
        std::string err;
        // Directives applied this way act at once when the engine is running, including notify,
        // send and request.
        if (!applyText(req.get<std::string>(1), err)) return errorMsg(vo::ERR_BAD_VALUE, err);
        return message();
    }
    case CMD_INFO: {
        message r;
        r.insert<std::string>(1, name_);
        r.insert<u32>(2, u32(getpid()));
        r.insert<std::string>(3, recPath_);
        r.insert<u32>(4, seq_);
        r.insert<u32>(5, loop_->ownId());
        return r;
    }
    default:
        return errorMsg(vo::ERR_NOT_SUPPORTED, "unknown control command");
    }
}

// The order of the tests matters: replies first, then control commands, then paths to unknown
// handlers, and last the scripted handling. A scripted answer or silence therefore cannot block
// the control commands.
void Engine::dispatch(message& msg) {
    const Path to = msg.getVector<u32>(vo::SYS_TO);
    const u32 cmd = msg.get<u32>(vo::SYS_COMMAND, CMD_NONE);
    const bool req = vo::isRequest(msg);

    if (msg.get<u32>(vo::SYS_KIND, 0) == vo::KIND_REPLY) {
        u32 rid = msg.get<u32>(vo::SYS_REQUEST_ID, 0);
        auto it = myRequests_.find(rid);
        // Replies to requests made by send() end here. Others go to the base dispatch, which may
        // be waiting for them.
        if (it != myRequests_.end()) {
            myRequests_.erase(it);
            record(DIR_IN, msg, "reply", nullptr, "answer to own request");
            return;
        }
        record(DIR_IN, msg, "reply");
        loop_->baseDispatch(msg);
        return;
    }
    if (to.empty() && cmd >= CMD_FIRST && cmd <= CMD_LAST) {
        message r = control(msg, cmd);
        if (req) loop_->replyMessage(msg, std::move(r));
        return;
    }
    if (!to.empty() && !nodes_.count(to[0])) {
        // The outcome text to record if the service routes the message and does not change it.
        std::string outcome = "forwarded";
        if (svc_.route(*this, msg, outcome)) {
            record(DIR_IN, msg, outcome);
            return;
        }
        message e = errorMsg(vo::ERR_UNREACHABLE, "");
        record(DIR_IN, msg, "unreachable", req ? &e : nullptr);
        if (req) loop_->replyMessage(msg, std::move(e));
        return;
    }
    const u32 h = to.empty() ? LOOP : to[0];
    vo::Handler* target = handler(h);
    Conf& c = conf(h);
    if (to.empty() && cmd == vo::CMD_DISCONNECTED) {
        // The notice is addressed to the loop, so the handlers have to be told here. This happens
        // before the silence test and holds even for a silent loop.
        for (auto& [id, n] : nodes_) n->cmdDisconnected(msg);
        svc_.disconnected(*this, msg);
    }
    if (c.isSilent(cmd)) {
        record(DIR_IN, msg, "silent");
        return;
    }
    // Cleared before and after handling, so text set for one message cannot show up in the record
    // of another.
    g_event.clear();
    message result = target->handle(msg);
    std::string event = g_event;
    g_event.clear();
    // A no-reply result means that nothing is sent here although the sender waits; it is recorded
    // as deferred.
    const bool answers = req && !vo::isNoReply(result);
    std::string outcome;
    u32 delay = answers ? c.delayMs(cmd) : 0;
    if (!req) outcome = "no reply";
    else if (!answers) outcome = "deferred";
    else if (delay) outcome = "delayed " + std::to_string(delay);
    else outcome = vo::isError(result) ? "error" : "answered";
    // Recorded before the reply leaves, and for a delayed one when the timer is set, so records
    // follow the order of handling.
    record(DIR_IN, msg, outcome, answers ? &result : nullptr, event);
    if (!answers) return;
    if (delay) {
        // The message belongs to the caller and may be gone when the timer fires, so the closure
        // keeps its own copy.
        message copy = msg;
        // Converts milliseconds to units of ten, rounding up so that a short delay does not become
        // none: 1 gives 1, 25 gives 3, 100 gives 10.
        loop_->runner()->addTimer((delay + 9) / 10, [target, copy, result] {
            target->replyMessage(copy, result);
        });
    } else {
        target->replyMessage(msg, std::move(result));
    }
}

// ---------------------------------------------------------------- main

int standinMain(int argc, char** argv, Service& svc) {
    std::string a0 = argc > 0 ? argv[0] : "standin";
    // Uses the last part of the program path: "/bin/foo" becomes "foo". The name selects the
    // fixture and the record file, so one binary can play several services under different names.
    size_t slash = a0.rfind('/');
    std::string name = slash == std::string::npos ? a0 : a0.substr(slash + 1);
    printf("standin %s pid %d started\n", name.c_str(), int(getpid()));
    fflush(stdout);
    // Outside a sandbox root the process stops with status 2 before any directive is applied or
    // record file opened.
    if (!vo::isSandboxed()) {
        fprintf(stderr, "standin %s: runs only under a sandbox root (VO_ROOT)\n", name.c_str());
        return 2;
    }
    Engine e(name, svc);
    std::string err;
    // Defaults go in first, so the fixture can override them.
    if (!e.applyText(svc.defaults(), err)) {
        fprintf(stderr, "standin %s: defaults: %s\n", name.c_str(), err.c_str());
        return 2;
    }
    std::vector<scenario::Line> lines;
    std::string path = scenario::pathFor(name);
    if (!scenario::load(path, lines, err) || !e.apply(lines, err)) {
        fprintf(stderr, "standin %s: fixture %s: %s\n", name.c_str(), path.c_str(), err.c_str());
        return 2;
    }
    // Opened once the configuration is accepted, so a bad fixture creates no record file, and
    // before the loop runs, so the first message is recorded.
    if (!e.openRecords(err)) {
        fprintf(stderr, "standin %s: %s\n", name.c_str(), err.c_str());
        return 2;
    }
    // Runs start() from inside the loop, which holds back the queued sends until it is turning.
    e.loop().runner()->addTimer(0, [&e] { e.start(); });
    int rc = e.loop().run();
    printf("standin %s pid %d leaving\n", name.c_str(), int(getpid()));
    fflush(stdout);
    return rc;
}

void Engine::start() {
    if (running_) return;
    // Set before the queued closures run, so directives applied from here on act at once and are
    // announced.
    running_ = true;
    std::vector<Op> ops;
    // The queue is moved to a local list, so it is empty while its closures run.
    ops.swap(atStart_);
    for (auto& op : ops) op();
    // Called last, when the scripted startup messages have been handed over.
    svc_.started(*this);
}

}  // namespace standin
