// One SNMP request: the context that reads a v1/v2c message, checks its
// community, walks its varbinds through the MIB registry and writes the
// Response.
//
//   OutStream out;
//   Context ctx(data, len, &out);
//   if (ctx.createReply(peer, nullptr)) send(out.data());
//
// This header is exported to MIB plug-ins.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ber.h"
#include "mib.h"
#include "vo/core/addr.h"

class Item;

// Error statuses the agent produces.
constexpr vo::u32 SNMP_TOO_BIG = 1;
constexpr vo::u32 SNMP_NO_SUCH_NAME = 2;
constexpr vo::u32 SNMP_BAD_VALUE = 3;
constexpr vo::u32 SNMP_READ_ONLY = 4;
constexpr vo::u32 SNMP_GEN_ERR = 5;
constexpr vo::u32 SNMP_WRONG_TYPE = 7;

// Value tags of missing values.
constexpr unsigned char TAG_NULL = 0x05;
constexpr unsigned char TAG_NO_SUCH_OBJECT = 0x80;
constexpr unsigned char TAG_END_OF_MIB_VIEW = 0x82;

// The largest reply sent (an IPv4 UDP payload).
constexpr size_t MAX_REPLY = 65507;

// The text of an error status.
std::string getSnmpErrorName(vo::u32 status);

// An output stream for the answers to one GetBulk varbind: it records the
// byte range of every top-level element closed in it.
class BulkStream : public OutStream {
public:
    unsigned endSeq() override;
    std::vector<std::pair<size_t, size_t>> ranges;  // start, length
};

class Context {
public:
    Context(const unsigned char* data, size_t len, OutStream* out);
    virtual ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // True when `out` holds a reply to send.  `given`: the item of a raw
    // request (null for a datagram: the community is looked up).
    bool createReply(const vo::IPAddr6& from, Item* given);

    // The group of varbinds that fall into the branch with `key`, as
    // positions below the key, in `group`; `pending` = the values owed.
    virtual void peek(const OID& key);

    void pack(const OID& oid, const Packer* packer, const Data* row);
    void addNull(const OID& oid, unsigned char tag);
    // `pending` varbinds {oid, endOfMibView}; `pending` becomes 0.
    void addEndOfMibView(const OID& oid);
    bool processSeqStart();
    void processSeqEnd();
    void processAddError(unsigned char tag);

    Item* item = nullptr;
    OutStream* out;
    std::vector<std::unique_ptr<BulkStream>> bulkStreams;
    unsigned char pduType = 0;
    bool stopWalk = false;
    vo::u32 flags = 0;
    OID position;
    OID replyOid;
    InStream in;
    OID setPrefix, setSuffix;
    vo::u32 nonRepeaters = 0;
    vo::u32 maxRepetitions = 0;
    vo::u32 repetitions = 0;
    OID reqOid;
    vo::u32 vbIndex = 1;
    vo::u32 pending = 0;
    int version = -1;
    // The members of the current group (peek).
    std::vector<OID> group;
    // Why a branch refused a Set, when it is not genErr.
    vo::u32 failStatus = 0;

    bool isBulk() const { return pduType == 0xA5; }

private:
    void writeHeader(OutStream& o);
    bool reassemble(vo::u32 n);
    void answerTooBig();

    OutStream* msgOut_;
    std::string community_;
    unsigned requestId_ = 0;
};

vo::u32 snmpGet(Context& c);
vo::u32 snmpGetNextGetBulk(Context& c);
vo::u32 snmpSet(Context& c);
bool getNextCompletion(Context& c);
