// vocli: the command-line bus client.
//
//   vocli [options] PATH [FIELD...]            send a request, print the reply
//   vocli [options] listen PATH [CMD] [FIELD...]
//                                              subscribe to notification CMD
//                                              (default: object changes) of
//                                              the handler at PATH and print
//                                              each notification
//   vocli [options] follow PATH                print every object of the
//                                              handler at PATH, a line "--",
//                                              then each change
//   vocli [options] recv                       print every message sent to
//                                              this client (use with -i)
//
// Options:
//   -r ROOT   root folder of the system (default: $VO_ROOT, else /)
//   -t TICKS  time-out in ticks of 10 ms: for a request 1000 by default;
//             for listen, follow and recv how long to wait (default: no
//             limit); "none" waits for ever
//   -n        send only: a plain message, no reply awaited
//   -c N      listen, follow, recv: end after N messages (follow: N changes
//             after the listing)
//   -i ID     first take bus id ID (the loader's CMD_CHANGE_ID)
//   -q        print nothing but errors
//
// PATH: ids separated by commas, decimal or 0x hex ("1" is the loader,
// "24,3" handler 3 of program 24).
//
// FIELD: [TYPE:]KEY=VALUE
//   TYPE   u32 (default), u64, bool, str, raw (hex digits), be32 (dotted
//          IPv4 address), addr6 (IPv6 address), msg; TYPE[] is an array
//          whose values are separated by commas (msg[] is not offered).
//   KEY    a number (decimal or 0x hex) or a name: cmd (SYS_COMMAND), id
//          (OBJ_ID), flags (OBJ_FLAGS), continue (OBJ_CONTINUE), max
//          (OBJ_MAX_COUNT), next (OBJ_NEXT), name (OBJ_NAME, str), comment
//          (OBJ_COMMENT, str), disabled (OBJ_DISABLED, bool), gone (OBJ_GONE)
//   VALUE  for cmd also a command name: getpolicies, getobj, setobj,
//          getall, addobj, removeobj, moveobj, get, set, getcount,
//          stopgetall; for bool true/false/1/0.
//   A nested message: msg:KEY={ FIELD... } with "{" ending its argument and
//   a lone "}" closing it.
//
// Output: the reply as message::dump prints it (one field per line: key,
// type, value).  listen, follow and recv print each message the same way,
// followed by a line "--"; listen prints "subscribed" once the subscription
// is in place, follow prints "--" after the listing too.
//
// Exit status: 0 success, 1 error reply (its code and text on standard
// error), 2 time-out, 3 bad arguments or no bus.
#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vo/bus/error.h"
#include "vo/bus/handler.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/bus/message.h"
#include "vo/core/runner.h"
#include "vo/core/sys.h"

using namespace vo;

namespace {

const char kUsage[] =
    "usage: vocli [-r root] [-t ticks|none] [-n] [-c n] [-i id] [-q] PATH [[type:]key=value ...]\n"
    "       vocli [options] listen PATH [cmd] [fields...]\n"
    "       vocli [options] follow PATH\n"
    "       vocli [options] recv\n";

[[noreturn]] void usage(const std::string& why) {
    if (!why.empty()) fprintf(stderr, "vocli: %s\n", why.c_str());
    fputs(kUsage, stderr);
    fputs("vocli -h tells more\n", stderr);
    exit(3);
}

[[noreturn]] void help() {
    fputs(kUsage, stdout);
    fputs(
        "\n"
        "Sends one request on the bus of the system under ROOT and prints the reply,\n"
        "or prints the messages that arrive:\n"
        "  PATH ...            a request to PATH; the reply is printed a field a line\n"
        "  listen PATH [CMD]   subscribe to notification CMD of the handler at PATH\n"
        "                      (default: object changes) and print each one\n"
        "  follow PATH         print every object of the handler at PATH, a line \"--\",\n"
        "                      then each change\n"
        "  recv                print every message sent to this client (with -i)\n"
        "\n"
        "Options:\n"
        "  -r ROOT    root folder of the system (default: $VO_ROOT, else /)\n"
        "  -t TICKS   time-out in ticks of 10 ms (request: 1000); \"none\" waits for ever\n"
        "  -n         send only, await no reply\n"
        "  -c N       listen, follow, recv: end after N messages\n"
        "  -i ID      first take bus id ID\n"
        "  -q         print nothing but errors\n"
        "  -h, --help this text\n"
        "\n"
        "PATH: ids separated by commas, decimal or 0x hex: 1 is the loader, 24,3 is\n"
        "handler 3 of program 24, 40 the loop of program 40.\n"
        "\n"
        "FIELD: [TYPE:]KEY=VALUE\n"
        "  TYPE   u32 (default), u64, bool, str, raw (hex digits), be32 (dotted IPv4),\n"
        "         addr6 (IPv6), msg; TYPE[] is an array, values separated by commas\n"
        "         (u32[]:3=40,41); msg[] is not offered\n"
        "  KEY    a number, or cmd, id, flags, continue, max, next, name, comment,\n"
        "         disabled, gone\n"
        "  VALUE  for cmd also getpolicies, getobj, setobj, getall, addobj, removeobj,\n"
        "         moveobj, get, set, getcount, stopgetall; for bool true/false/1/0\n"
        "  msg:KEY={ FIELD... }  a nested message (\"{\" ends its argument, a lone \"}\"\n"
        "         closes it)\n"
        "  e.g.   vocli 1 cmd=2 u32[]:3=40        the loader's status of program 40\n"
        "         vocli 40,1 cmd=0x7e0002 str:1=hi  a request to handler 1 of program 40\n"
        "\n"
        "Exit status:\n"
        "  0  success\n"
        "  1  an error reply (its code, name and text on standard error)\n"
        "  2  time-out (no reply, or fewer than -c N messages in time)\n"
        "  3  bad arguments, no bus, or the bus connection lost\n",
        stdout);
    exit(0);
}

// The name and meaning of a bus error code.
struct ErrorName {
    u32 code;
    const char* name;
    const char* meaning;
};
constexpr ErrorName kErrors[] = {
    {ERR_UNREACHABLE, "ERR_UNREACHABLE", "no such program or handler, or it could not be started"},
    {ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED", "the command is not served there"},
    {ERR_NO_OBJECT, "ERR_NO_OBJECT", "no such object"},
    {ERR_MISSING_ARG, "ERR_MISSING_ARG", "a field the command needs is missing"},
    {ERR_FAILED, "ERR_FAILED", "the command failed"},
    {ERR_EXISTS, "ERR_EXISTS", "the object exists already"},
    {ERR_BAD_VALUE, "ERR_BAD_VALUE", "a value is not accepted"},
    {ERR_DENIED, "ERR_DENIED", "the sender's policy does not allow the command"},
    {ERR_BAD_POSITION, "ERR_BAD_POSITION", "no such position"},
    {ERR_BUSY, "ERR_BUSY", "busy, try again later"},
    {ERR_TIMEOUT, "ERR_TIMEOUT", "no answer in time"},
};

const ErrorName* errorName(u32 code) {
    for (const ErrorName& e : kErrors)
        if (e.code == code) return &e;
    return nullptr;
}

bool parseNum(const std::string& s, u64& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || !end || *end) return false;
    out = v;
    return true;
}

u32 num32(const std::string& s, const std::string& what) {
    u64 v;
    if (!parseNum(s, v) || v > 0xffffffffULL) usage("bad " + what + ": " + s);
    return u32(v);
}

Path pathArg(const std::string& s) {
    Path p;
    if (!parsePath(s, p)) usage("bad path: " + s);
    return p;
}

const std::map<std::string, u32> kCommands = {
    {"getpolicies", CMD_GETPOLICIES}, {"getobj", CMD_GETOBJ},       {"setobj", CMD_SETOBJ},
    {"getall", CMD_GETALL},           {"addobj", CMD_ADDOBJ},       {"removeobj", CMD_REMOVEOBJ},
    {"moveobj", CMD_MOVEOBJ},         {"get", CMD_GET},             {"set", CMD_SET},
    {"getcount", CMD_GETCOUNT},       {"stopgetall", CMD_STOPGETALL},
};

struct KeyName {
    u32 key;
    u32 code;
};
const std::map<std::string, KeyName> kKeys = {
    {"cmd", {SYS_COMMAND, CODE_U32}},      {"id", {OBJ_ID, CODE_U32}},
    {"flags", {OBJ_FLAGS, CODE_U32}},      {"continue", {OBJ_CONTINUE, CODE_U32}},
    {"max", {OBJ_MAX_COUNT, CODE_U32}},    {"next", {OBJ_NEXT, CODE_U32}},
    {"name", {OBJ_NAME, CODE_STRING}},     {"comment", {OBJ_COMMENT, CODE_STRING}},
    {"disabled", {OBJ_DISABLED, CODE_BOOL}}, {"gone", {OBJ_GONE, CODE_U32}},
};

u32 commandValue(const std::string& v) {
    auto it = kCommands.find(v);
    return it != kCommands.end() ? it->second : num32(v, "command");
}

bool parseBool(const std::string& v) {
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    usage("bad bool: " + v);
}

bytes parseRaw(const std::string& v) {
    if (v.size() % 2) usage("raw value needs an even number of hex digits: " + v);
    bytes b;
    for (size_t i = 0; i < v.size(); i += 2) {
        char t[3] = {v[i], v[i + 1], 0};
        char* end = nullptr;
        long x = strtol(t, &end, 16);
        if (*end) usage("bad hex in raw value: " + v);
        b.push_back(u8(x));
    }
    return b;
}

u32 parseBe32(const std::string& v) {
    in_addr a{};
    if (inet_pton(AF_INET, v.c_str(), &a) != 1) usage("bad IPv4 address: " + v);
    return ntohl(a.s_addr);
}

Addr6 parseAddr6(const std::string& v) {
    Addr6 a;
    if (inet_pton(AF_INET6, v.c_str(), a.b.data()) != 1) usage("bad IPv6 address: " + v);
    return a;
}

std::vector<std::string> splitCommas(const std::string& v) {
    std::vector<std::string> out;
    if (v.empty()) return out;
    size_t i = 0;
    for (;;) {
        size_t j = v.find(',', i);
        out.push_back(v.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

// Parses fields from args[i...] into m until the end or a lone "}".
void parseFields(const std::vector<std::string>& args, size_t& i, message& m, bool nested) {
    while (i < args.size()) {
        const std::string& a = args[i++];
        if (a == "}") {
            if (!nested) usage("unmatched }");
            return;
        }
        size_t eq = a.find('=');
        if (eq == std::string::npos) usage("field without '=': " + a);
        std::string lhs = a.substr(0, eq), val = a.substr(eq + 1);
        std::string type;
        size_t colon = lhs.find(':');
        if (colon != std::string::npos) {
            type = lhs.substr(0, colon);
            lhs = lhs.substr(colon + 1);
        }
        u32 key;
        u32 code = CODE_U32;
        auto kn = kKeys.find(lhs);
        if (kn != kKeys.end()) {
            key = kn->second.key;
            code = kn->second.code;
        } else {
            key = num32(lhs, "key");
            if (key > KEY_MASK) usage("key above 0xffffff: " + lhs);
        }
        bool array = type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
        if (array) type.resize(type.size() - 2);
        if (type == "msg") {
            if (array) usage("msg[] is not offered");
            if (val != "{") usage("a nested message is written msg:KEY={ fields... }");
            message sub;
            parseFields(args, i, sub, true);
            m.insert<message>(key, sub);
            continue;
        }
        bool be = false;
        if (!type.empty()) {
            if (type == "u32") code = CODE_U32;
            else if (type == "u64") code = CODE_U64;
            else if (type == "bool") code = CODE_BOOL;
            else if (type == "str") code = CODE_STRING;
            else if (type == "raw") code = CODE_RAW;
            else if (type == "addr6") code = CODE_ADDR6;
            else if (type == "be32") code = CODE_U32, be = true;
            else usage("unknown type: " + type);
        }
        auto one = [&](const std::string& v) -> Value {
            switch (code) {
            case CODE_BOOL: return parseBool(v);
            case CODE_U64: {
                u64 x;
                if (!parseNum(v, x)) usage("bad u64: " + v);
                return x;
            }
            case CODE_STRING: return v;
            case CODE_RAW: return parseRaw(v);
            case CODE_ADDR6: return parseAddr6(v);
            default:
                if (be) return parseBe32(v);
                return key == SYS_COMMAND ? commandValue(v) : num32(v, "u32");
            }
        };
        if (!array) {
            m.set(typedId(code, key), one(val));
            continue;
        }
        std::vector<std::string> parts = splitCommas(val);
        Value arr;
        switch (code) {
        case CODE_BOOL: {
            std::vector<bool> v;
            for (auto& p : parts) v.push_back(std::get<bool>(one(p)));
            arr = v;
            break;
        }
        case CODE_U64: {
            std::vector<u64> v;
            for (auto& p : parts) v.push_back(std::get<u64>(one(p)));
            arr = v;
            break;
        }
        case CODE_STRING: arr = parts; break;
        case CODE_RAW: {
            std::vector<bytes> v;
            for (auto& p : parts) v.push_back(parseRaw(p));
            arr = v;
            break;
        }
        case CODE_ADDR6: {
            std::vector<Addr6> v;
            for (auto& p : parts) v.push_back(parseAddr6(p));
            arr = v;
            break;
        }
        default: {
            std::vector<u32> v;
            for (auto& p : parts) v.push_back(std::get<u32>(one(p)));
            arr = v;
        }
        }
        m.set(typedId(CODE_ARRAY + code, key), std::move(arr));
    }
    if (nested) usage("missing }");
}

bool quiet = false;

void printMsg(const message& m) {
    if (quiet) return;
    fputs(m.dump().c_str(), stdout);
    fflush(stdout);
}

void printLine(const char* s) {
    if (quiet) return;
    puts(s);
    fflush(stdout);
}

// The client's one handler: counts and prints what arrives.
class Client : public Handler {
public:
    u32 want = 0;  // 0: no limit
    u32 got = 0;
    bool printAll = false;  // recv: every message; else notifications only
    void count() {
        if (want && ++got >= want) getLooper()->shutdown();
    }
    message handle(const message& msg) override {
        if (msg.get<u32>(SYS_KIND, 0) == KIND_REPLY) return noReply();
        if (printAll || msg.get<u32>(SYS_KIND, 0) != KIND_REQUEST) {
            printMsg(msg);
            printLine("--");
            count();
        }
        return noReply();
    }
};

// The loop hands messages for the client's own path to the client.
class CliLoop : public Looper {
public:
    Client* client = nullptr;
    message handle(const message& msg) override {
        if (client && msg.get<u32>(SYS_KIND, 0) != KIND_REPLY) return client->handle(msg);
        return Looper::handle(msg);
    }
};

int replyStatus(const message& r) {
    if (r.get<u32>(SYS_KIND, 0) != KIND_REPLY) {
        u32 code = getErrorCode(r);
        fprintf(stderr, "vocli: %s\n", code == ERR_TIMEOUT ? "no reply (time-out)" : getError(r).c_str());
        return code == ERR_TIMEOUT ? 2 : 3;
    }
    printMsg(r);
    u32 code = 0;
    std::string text;
    if (isError(r, &code, &text)) {
        const ErrorName* e = errorName(code);
        std::string what = e ? std::string(" ") + e->name : "";
        if (!text.empty())
            what += ": " + text;
        else if (e)
            what += std::string(" (") + e->meaning + ")";
        fprintf(stderr, "vocli: error 0x%x%s\n", code, what.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    bool timeoutGiven = false;
    u32 ticks = 1000;
    bool sendOnly = false;
    u32 count = 0;
    bool takeId = false;
    u32 newId = 0;
    for (int a = 1; a < argc && argv[a][0] == '-'; a++)
        if (strcmp(argv[a], "--help") == 0) help();
    int opt;
    while ((opt = getopt(argc, argv, "+r:t:nc:i:qh")) != -1) {
        switch (opt) {
        case 'r': root = optarg; break;
        case 't':
            timeoutGiven = true;
            ticks = std::string(optarg) == "none" ? NO_TIMEOUT : num32(optarg, "time-out");
            break;
        case 'n': sendOnly = true; break;
        case 'c': count = num32(optarg, "count"); break;
        case 'i':
            takeId = true;
            newId = num32(optarg, "id");
            break;
        case 'q': quiet = true; break;
        case 'h': help();
        default: usage("");
        }
    }
    if (!root.empty()) setenv("VO_ROOT", root.c_str(), 1);
    std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty()) usage("no path");

    std::string mode = "send";
    if (args[0] == "listen" || args[0] == "follow" || args[0] == "recv") {
        mode = args[0];
        args.erase(args.begin());
    }
    Path to;
    if (mode != "recv") {
        if (args.empty()) usage("no path");
        to = pathArg(args[0]);
        args.erase(args.begin());
    }
    u32 notifyCmd = CMD_OBJ_CHANGED;
    if (mode == "listen" && !args.empty() && args[0].find('=') == std::string::npos)
        notifyCmd = num32(args[0], "notification"), args.erase(args.begin());
    message msg;
    size_t i = 0;
    parseFields(args, i, msg, false);
    if (mode == "follow" && !msg.empty()) usage("follow takes no fields");

    static CliLoop cliLoop;
    Looper* loop = getLooper();
    Client client;
    cliLoop.client = &client;
    loop->addHandler(1, &client);
    errno = 0;
    if (!loop->connect()) {
        int e = errno;
        std::string sock = sysPath("/ram/vornsock");
        if (e == EACCES || e == EPERM)
            fprintf(stderr, "vocli: permission denied on the bus socket %s (run as its owner or root)\n",
                    sock.c_str());
        else
            fprintf(stderr, "vocli: no bus (is the loader running?) at %s%s%s\n", sock.c_str(),
                    e ? ": " : "", e ? strerror(e) : "");
        return 3;
    }

    if (takeId) {
        message m;
        m.insert<u32>(5, newId);
        message r = client.exchangeCmd({ID_LOADER}, CMD_CHANGE_ID, m, 1000);
        if (r.get<u32>(SYS_KIND, 0) != KIND_REPLY || isError(r)) {
            fprintf(stderr, "vocli: cannot take id %u: %s\n", newId,
                    getError(r).empty() ? "no reply" : getError(r).c_str());
            return r.get<u32>(SYS_KIND, 0) == KIND_REPLY ? 1 : 2;
        }
        if (!quiet) fprintf(stderr, "vocli: id %u\n", newId);
    }

    if (mode == "send") {
        msg.insert_vector<u32>(SYS_TO, to);
        if (sendOnly) {
            if (!client.sendMessage(msg)) {
                fprintf(stderr, "vocli: message not sent\n");
                return 3;
            }
            // Give the loop a moment to hand the frame to the socket.
            for (int k = 0; k < 3; k++) getRunner()->runOnce(0);
            return 0;
        }
        return replyStatus(client.exchangeMessage(msg, ticks));
    }

    // listen, follow, recv: run the loop until enough messages or time-out.
    bool timedOut = false;
    if (timeoutGiven && ticks != NO_TIMEOUT)
        getRunner()->addTimer(ticks, [&] {
            timedOut = true;
            loop->shutdown();
        });
    client.want = count;
    FollowHandle fh = 0;
    u32 changes = 0;
    bool listed = false;
    if (mode == "listen") {
        msg.insert_vector<u32>(SYS_TO, to);
        msg.insert<u32>(SYS_COMMAND, CMD_SUBSCRIBE);
        msg.insert<u32>(SYS_SUBSCRIBE_CMD, notifyCmd);
        if (msg.has<u32>(OBJ_FLAGS)) msg.insert<u32>(OBJ_FLAGS, msg.get<u32>(OBJ_FLAGS) & ~FLAG_STORE);
        int st = replyStatus(client.exchangeMessage(msg, 1000));
        if (st) return st;
        printLine("subscribed");
    } else if (mode == "follow") {
        fh = follow(
            [&](const message& m) {
                if (m.empty() && !listed) {
                    listed = true;
                    printLine("--");
                    return;
                }
                printMsg(m);
                printLine("--");
                if (listed && count && ++changes >= count) loop->shutdown();
            },
            to);
    } else {
        client.printAll = true;
    }
    int rc = loop->run();
    if (fh) stopFollow(fh);
    cliLoop.client = nullptr;
    if (rc != 0) {
        fprintf(stderr, "vocli: bus connection lost\n");
        return 3;
    }
    if (timedOut && count) return 2;
    return 0;
}
