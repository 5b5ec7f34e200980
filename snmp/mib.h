// The MIB registry of the agent: branches (scalars and table entries), the
// tables that say how a table is indexed and where its rows come from, and
// the packers that move values between rows and BER.
//
//   struct Row : Data { vo::u32 id; std::string name; };
//   auto* t = new MapTable(provider);
//   t->addIndex(new DataNumPacker<Row>(&Row::id, 2), vo::OBJ_ID);
//   addColumnarBranch(OID("1.3.6.1.4.1.99.1.1"), t)
//       ->addLeaf(1, new DataNumPacker<Row>(&Row::id, 2))
//       ->addLeaf(2, new DataStringPacker<Row>(&Row::name, 4, 0));
//   addScalarLeaf(OID("1.3.6.1.4.1.99.2"), new ConstNumPacker(7, 2), nullptr);
//
// Registration happens at start; branches are never removed.  The registry
// is a node-based ordered map, so a registration during a request leaves
// the iterators of the walk valid.
//
// This header is exported to MIB plug-ins.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ber.h"
#include "oid.h"
#include "vo/bus/message.h"

class Context;

// Access word bits (OID::access).
constexpr vo::u32 MIB_GET = 0x01;
constexpr vo::u32 MIB_SET = 0x02;
constexpr vo::u32 MIB_NEXT = 0x04;
constexpr vo::u32 MIB_READ = 0x08;
constexpr vo::u32 MIB_WRITE = 0x10;
constexpr vo::u32 MIB_OPS = MIB_GET | MIB_SET | MIB_NEXT;

constexpr vo::u32 NO_KEY = 0xffffffff;

// Reads an InetAddress value of a Set: 16 octets as they are, 4 as an
// IPv4 address ("bad inet address" and false otherwise).
bool unpackInetAddress(InStream& in, vo::IPAddr6* out);
// Inserts a raw key field: `fixedLength` octets of v (v's length when 0),
// as much of v as fits, the rest zero.
void insertRawKey(vo::message& msg, unsigned key, const std::string& v, unsigned fixedLength);

// A row object built by a provider.
class Data {
public:
    virtual ~Data() = default;
    // Writes the row's fields back into a bus message (Set).
    virtual void reverseBuild(vo::message&) const {}
};

// An ordered list of rows that owns them.
class VData : public std::vector<Data*> {
public:
    VData() = default;
    VData(const VData&) = delete;
    VData& operator=(const VData&) = delete;
    ~VData() {
        for (Data* d : *this) delete d;
    }
};

// One row position.
struct Key {
    bool invalid = false;
    bool skipFirst = false;
    bool relaxed = false;
    vo::u32 stdKey = NO_KEY;
    vo::u32 nextId = NO_KEY;
    vo::u32 sourceMask = 0;
    vo::message fields;

    bool empty() const { return stdKey == NO_KEY && nextId == NO_KEY && fields.empty(); }
    bool operator==(const Key& o) const { return stdKey == o.stdKey && fields == o.fields; }
};

// How one value is encoded and where it is found in a row.
class Packer {
public:
    explicit Packer(vo::u32 type) : type(type) {}
    virtual ~Packer() = default;
    // Writes the value as one BER element.
    virtual void pack(OutStream& out, const Data* row) const = 0;
    // Reads one BER value of a Set into the row.  False when the value's
    // tag or form does not fit (the row is left unchanged).
    virtual bool unpack(Data* row, InStream& in) const = 0;
    // The index sub-identifiers of the row's value.
    virtual OID getAsKey(const Data* row) const = 0;
    // Takes this part's sub-identifiers off the front of `oid` and inserts
    // the value under `key`.
    virtual bool addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const = 0;
    virtual void addKeyToMessage(const Data* row, vo::message& msg, unsigned key) const = 0;

    vo::u32 type;
    unsigned char tag() const { return static_cast<unsigned char>(type & 0xff); }
};

// ---- numbers ----
class NumPacker : public Packer {
public:
    using Packer::Packer;
    virtual vo::u32 get(const Data* row) const = 0;
    virtual void set(Data* row, vo::u32 v) const = 0;
    void pack(OutStream& out, const Data* row) const override { out.add(get(row), tag()); }
    bool unpack(Data* row, InStream& in) const override;
    OID getAsKey(const Data* row) const override { return OID(get(row)); }
    bool addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const override;
    void addKeyToMessage(const Data* row, vo::message& msg, unsigned key) const override {
        msg.insert<vo::u32>(key, get(row));
    }
};

class ConstNumPacker : public NumPacker {
public:
    ConstNumPacker(vo::u32 value, vo::u32 type) : NumPacker(type), value_(value) {}
    vo::u32 get(const Data*) const override { return value_; }
    void set(Data*, vo::u32) const override {}

private:
    vo::u32 value_;
};

template <class R>
class DataNumPacker : public NumPacker {
public:
    DataNumPacker(vo::u32 R::*member, vo::u32 type) : NumPacker(type), m_(member) {}
    vo::u32 get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data* row, vo::u32 v) const override { static_cast<R*>(row)->*m_ = v; }

private:
    vo::u32 R::*m_;
};

// A bool as TruthValue: 1 true, 2 false; a Set stores true only for 1.
template <class R>
class TruthPacker : public NumPacker {
public:
    explicit TruthPacker(bool R::*member) : NumPacker(2), m_(member) {}
    vo::u32 get(const Data* row) const override { return static_cast<const R*>(row)->*m_ ? 1 : 2; }
    void set(Data* row, vo::u32 v) const override { static_cast<R*>(row)->*m_ = v == 1; }

private:
    bool R::*m_;
};

// A number written with an offset added (in values and in the index; not
// in Set values or the key message).
template <class R>
class OffsetNumPacker : public NumPacker {
public:
    OffsetNumPacker(vo::u32 R::*member, vo::u32 offset, vo::u32 type = 2)
        : NumPacker(type), m_(member), offset_(offset) {}
    vo::u32 get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data* row, vo::u32 v) const override { static_cast<R*>(row)->*m_ = v; }
    void pack(OutStream& out, const Data* row) const override { out.add(get(row) + offset_, tag()); }
    OID getAsKey(const Data* row) const override { return OID(get(row) + offset_); }

private:
    vo::u32 R::*m_;
    vo::u32 offset_;
};

// A number written as a one-octet string of its low byte (a BITS value);
// Set values are read and dropped.
template <class R>
class BitPacker : public NumPacker {
public:
    explicit BitPacker(vo::u32 R::*member, vo::u32 type = 4) : NumPacker(type), m_(member) {}
    vo::u32 get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data*, vo::u32) const override {}
    void pack(OutStream& out, const Data* row) const override {
        unsigned char b = static_cast<unsigned char>(get(row) & 0xff);
        out.add(&b, 1, tag());
    }
    bool unpack(Data*, InStream& in) const override {
        std::string ignored;
        return in.getType() == 4 && in.getString(&ignored);
    }

private:
    vo::u32 R::*m_;
};

// ---- 64-bit numbers (not an index) ----
class BignumPacker : public Packer {
public:
    using Packer::Packer;
    virtual vo::u64 get(const Data* row) const = 0;
    virtual void set(Data* row, vo::u64 v) const = 0;
    void pack(OutStream& out, const Data* row) const override {
        out.add(static_cast<unsigned long long>(get(row)), tag());
    }
    bool unpack(Data* row, InStream& in) const override;
    OID getAsKey(const Data*) const override { return OID(); }
    bool addKeyToMessage(OID&, vo::message&, unsigned) const override { return false; }
    void addKeyToMessage(const Data*, vo::message&, unsigned) const override {}
};

class ConstBignumPacker : public BignumPacker {
public:
    ConstBignumPacker(vo::u64 value, vo::u32 type) : BignumPacker(type), value_(value) {}
    vo::u64 get(const Data*) const override { return value_; }
    void set(Data*, vo::u64) const override {}

private:
    vo::u64 value_;
};

template <class R>
class DataBignumPacker : public BignumPacker {
public:
    DataBignumPacker(vo::u64 R::*member, vo::u32 type) : BignumPacker(type), m_(member) {}
    vo::u64 get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data* row, vo::u64 v) const override { static_cast<R*>(row)->*m_ = v; }

private:
    vo::u64 R::*m_;
};

// ---- IPv4 addresses (host-order u32, most significant octet first) ----
class IPPacker : public Packer {
public:
    using Packer::Packer;
    virtual vo::u32 get(const Data* row) const = 0;
    virtual void set(Data* row, vo::u32 v) const = 0;
    void pack(OutStream& out, const Data* row) const override;
    bool unpack(Data* row, InStream& in) const override;
    OID getAsKey(const Data* row) const override;
    bool addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const override;
    void addKeyToMessage(const Data* row, vo::message& msg, unsigned key) const override;
};

class ConstIPPacker : public IPPacker {
public:
    ConstIPPacker(vo::u32 value, vo::u32 type) : IPPacker(type), value_(value) {}
    vo::u32 get(const Data*) const override { return value_; }
    void set(Data*, vo::u32) const override {}

private:
    vo::u32 value_;
};

template <class R>
class DataIPPacker : public IPPacker {
public:
    DataIPPacker(vo::u32 R::*member, vo::u32 type) : IPPacker(type), m_(member) {}
    vo::u32 get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data* row, vo::u32 v) const override { static_cast<R*>(row)->*m_ = v; }

private:
    vo::u32 R::*m_;
};

// A netmask: a value like an address, but in the key message of an index
// the prefix length (the number of leading one bits).
template <class R>
class MaskIPPacker : public DataIPPacker<R> {
public:
    explicit MaskIPPacker(vo::u32 R::*member, vo::u32 type = 0x40) : DataIPPacker<R>(member, type) {}
    bool addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const override;
    using DataIPPacker<R>::addKeyToMessage;
};

// The prefix length of a netmask (host order): its leading one bits.
vo::u32 maskLength(vo::u32 mask);
// Takes up to 4 arcs off the front as an address (missing octets 0); true
// when there were 4, each at most 255.
bool popAddress(OID& oid, vo::u32* value);

template <class R>
bool MaskIPPacker<R>::addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const {
    vo::u32 v = 0;
    bool ok = popAddress(oid, &v);
    msg.insert<vo::u32>(key, maskLength(v));
    return ok;
}

// ---- IPv6 addresses ----
class IP6Packer : public Packer {
public:
    using Packer::Packer;
    virtual vo::IPAddr6 get(const Data* row) const = 0;
    virtual void set(Data* row, const vo::IPAddr6& v) const = 0;
    void pack(OutStream& out, const Data* row) const override {
        out.add(get(row).addr().b.data(), 16, tag());
    }
    bool unpack(Data* row, InStream& in) const override;
    OID getAsKey(const Data* row) const override;
    bool addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const override;
    void addKeyToMessage(const Data* row, vo::message& msg, unsigned key) const override {
        msg.insert<vo::Addr6>(key, get(row).addr());
    }
};

template <class R>
class DataIP6Packer : public IP6Packer {
public:
    DataIP6Packer(vo::IPAddr6 R::*member, vo::u32 type) : IP6Packer(type), m_(member) {}
    vo::IPAddr6 get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data* row, const vo::IPAddr6& v) const override { static_cast<R*>(row)->*m_ = v; }

private:
    vo::IPAddr6 R::*m_;
};

// An InetAddress: 4 octets for an IPv4 (mapped) address, else 16; not an
// index.  The tag is always OCTET STRING.
template <class R>
class DataInetAddressPacker : public Packer {
public:
    explicit DataInetAddressPacker(vo::IPAddr6 R::*member) : Packer(4), m_(member) {}
    void pack(OutStream& out, const Data* row) const override {
        const vo::IPAddr6& a = static_cast<const R*>(row)->*m_;
        if (a.isIPv4Mapped())
            out.add(a.addr().b.data() + 12, 4, 4);
        else
            out.add(a.addr().b.data(), 16, 4);
    }
    bool unpack(Data* row, InStream& in) const override {
        vo::IPAddr6 a;
        if (!unpackInetAddress(in, &a)) return false;
        static_cast<R*>(row)->*m_ = a;
        return true;
    }
    OID getAsKey(const Data*) const override { return OID(); }
    bool addKeyToMessage(OID&, vo::message&, unsigned) const override { return false; }
    void addKeyToMessage(const Data*, vo::message&, unsigned) const override {}

private:
    vo::IPAddr6 R::*m_;
};

// ---- strings ----
class StringPacker : public Packer {
public:
    StringPacker(vo::u32 type, unsigned fixedLength) : Packer(type), fixedLength(fixedLength) {}
    virtual std::string get(const Data* row) const = 0;
    virtual void set(Data* row, const std::string& v) const = 0;
    virtual void insertKey(vo::message& msg, unsigned key, const std::string& v) const {
        msg.insert<std::string>(key, v);
    }
    void pack(OutStream& out, const Data* row) const override { out.add(get(row), tag()); }
    bool unpack(Data* row, InStream& in) const override;
    OID getAsKey(const Data* row) const override;
    bool addKeyToMessage(OID& oid, vo::message& msg, unsigned key) const override;
    void addKeyToMessage(const Data* row, vo::message& msg, unsigned key) const override {
        insertKey(msg, key, get(row));
    }

    unsigned fixedLength;
};

class ConstStringPacker : public StringPacker {
public:
    ConstStringPacker(std::string text, vo::u32 type, unsigned fixedLength)
        : StringPacker(type, fixedLength), text_(std::move(text)) {}
    std::string get(const Data*) const override { return text_; }
    void set(Data*, const std::string&) const override {}

private:
    std::string text_;
};

template <class R>
class DataStringPacker : public StringPacker {
public:
    DataStringPacker(std::string R::*member, vo::u32 type, unsigned fixedLength)
        : StringPacker(type, fixedLength), m_(member) {}
    std::string get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data* row, const std::string& v) const override { static_cast<R*>(row)->*m_ = v; }

private:
    std::string R::*m_;
};

// A string that lives outside the rows (Set values are ignored).
class RefStringPacker : public StringPacker {
public:
    RefStringPacker(const std::string* ref, vo::u32 type, unsigned fixedLength)
        : StringPacker(type, fixedLength), ref_(ref) {}
    std::string get(const Data*) const override { return *ref_; }
    void set(Data*, const std::string&) const override {}

private:
    const std::string* ref_;
};

// A byte vector as a string; the key message gets a raw field.
template <class R>
class DataRawPacker : public StringPacker {
public:
    DataRawPacker(vo::bytes R::*member, vo::u32 type, unsigned fixedLength)
        : StringPacker(type, fixedLength), m_(member) {}
    std::string get(const Data* row) const override {
        const vo::bytes& b = static_cast<const R*>(row)->*m_;
        return std::string(b.begin(), b.end());
    }
    void set(Data* row, const std::string& v) const override {
        static_cast<R*>(row)->*m_ = vo::bytes(v.begin(), v.end());
    }
    void insertKey(vo::message& msg, unsigned key, const std::string& v) const override {
        insertRawKey(msg, key, v, fixedLength);
    }

private:
    vo::bytes R::*m_;
};

// Exactly fixedLength octets of a character array (at most that many are
// stored); the key message gets a raw field.
template <class R, size_t N>
class FixedStringPacker : public StringPacker {
public:
    FixedStringPacker(char (R::*member)[N], unsigned fixedLength)
        : StringPacker(4, fixedLength > N ? N : fixedLength), m_(member) {}
    std::string get(const Data* row) const override {
        return std::string(static_cast<const R*>(row)->*m_, fixedLength);
    }
    void set(Data* row, const std::string& v) const override {
        char* a = static_cast<R*>(row)->*m_;
        size_t n = v.size() < fixedLength ? v.size() : fixedLength;
        for (size_t i = 0; i < fixedLength; ++i) a[i] = i < n ? v[i] : '\0';
    }
    void insertKey(vo::message& msg, unsigned key, const std::string& v) const override {
        insertRawKey(msg, key, v, fixedLength);
    }

private:
    char (R::*m_)[N];
};

// ---- object identifiers (not an index of the message) ----
class OIDPacker : public Packer {
public:
    using Packer::Packer;
    virtual OID get(const Data* row) const = 0;
    virtual void set(Data* row, const OID& v) const = 0;
    void pack(OutStream& out, const Data* row) const override { out.addOID(get(row), tag()); }
    bool unpack(Data* row, InStream& in) const override;
    OID getAsKey(const Data* row) const override {
        OID v = get(row);
        OID r(static_cast<vo::u32>(v.size()));
        r += v;
        return r;
    }
    bool addKeyToMessage(OID&, vo::message&, unsigned) const override { return false; }
    void addKeyToMessage(const Data*, vo::message&, unsigned) const override {}
};

class ConstOIDPacker : public OIDPacker {
public:
    ConstOIDPacker(OID value, vo::u32 type) : OIDPacker(type), value_(std::move(value)) {}
    OID get(const Data*) const override { return value_; }
    void set(Data*, const OID&) const override {}

private:
    OID value_;
};

template <class R>
class DataOIDPacker : public OIDPacker {
public:
    DataOIDPacker(OID R::*member, vo::u32 type) : OIDPacker(type), m_(member) {}
    OID get(const Data* row) const override { return static_cast<const R*>(row)->*m_; }
    void set(Data* row, const OID& v) const override { static_cast<R*>(row)->*m_ = v; }

private:
    OID R::*m_;
};

// ---- providers ----
class MapTable;

class ScalarProvider {
public:
    virtual ~ScalarProvider() = default;
    // A new row (the caller deletes it); null when the value cannot be had.
    virtual Data* get() = 0;
    virtual bool set(Data* row) = 0;
};

class TableProvider {
public:
    virtual ~TableProvider() = default;
    virtual bool setData(Data* row, MapTable* table) = 0;
    // count 0: the row at the key exactly; otherwise up to count rows after
    // it (at or after it for a relaxed key).  Null on failure.
    virtual VData* getData(const Key& key, const MapTable* table, unsigned count) = 0;
    virtual VData* getFirst(unsigned count, const MapTable* table) = 0;
    virtual bool getCountCMD(unsigned& n) = 0;
};

// ---- tables ----
class Table {
public:
    virtual ~Table() = default;
    virtual VData* get(const Key& key) = 0;
    virtual VData* getNext(const Key& key, unsigned count) = 0;
    virtual VData* getFirst(unsigned count) = 0;
    virtual bool set(const OID& oid, Data* row) = 0;
    virtual unsigned count() = 0;
    virtual OID getKey(const Data* row) const = 0;
    virtual Key createKey(const OID& index, bool strict) const = 0;
    virtual vo::u32 getStdKey(const OID& index) const = 0;
};

class MapTable : public Table {
public:
    struct IndexPart {
        Packer* packer;
        vo::u32 key;
    };

    explicit MapTable(TableProvider* provider) : provider(provider) {}

    VData* get(const Key& key) override { return provider->getData(key, this, 0); }
    VData* getNext(const Key& key, unsigned count) override {
        return provider->getData(key, this, count);
    }
    VData* getFirst(unsigned count) override { return provider->getFirst(count, this); }
    bool set(const OID&, Data* row) override { return provider->setData(row, this); }
    unsigned count() override {
        unsigned n = 0;
        return provider->getCountCMD(n) ? n : 0;
    }
    OID getKey(const Data* row) const override;
    Key createKey(const OID& index, bool strict) const override;
    vo::u32 getStdKey(const OID& index) const override;

    MapTable* addIndex(Packer* packer, unsigned key) {
        index.push_back({packer, key});
        return this;
    }
    bool hasStdKey() const;
    bool addKeyToMessage(const OID& index, vo::message& msg) const;
    void addKeyToMessage(const Data* row, vo::message& msg) const;

    std::vector<IndexPart> index;
    TableProvider* provider;
    bool keyedStart = false;
};

class OffsetMapTable : public MapTable {
public:
    OffsetMapTable(TableProvider* provider, vo::u32 idOffset)
        : MapTable(provider), idOffset(idOffset) {}
    vo::u32 getStdKey(const OID& index) const override;
    vo::u32 idOffset;
};

// ---- branches ----
class Branch {
public:
    explicit Branch(const OID& key) : key(key) {}
    virtual ~Branch() = default;
    virtual bool get(Context& ctx) = 0;
    virtual bool getNext(Context& ctx) = 0;
    virtual bool set(Context& ctx) = 0;
    OID key;
};

class ScalarLeaf : public Branch {
public:
    ScalarLeaf(const OID& key, Packer* packer, ScalarProvider* provider)
        : Branch(key), packer(packer), provider(provider) {}
    bool get(Context& ctx) override;
    bool getNext(Context& ctx) override;
    bool set(Context& ctx) override;
    Packer* packer;
    ScalarProvider* provider;
};

class ColumnarBranch : public Branch {
public:
    ColumnarBranch(const OID& key, MapTable* table) : Branch(key), table(table) {}
    bool get(Context& ctx) override;
    bool getNext(Context& ctx) override;
    bool set(Context& ctx) override;
    // Adds a column; a read-only column answers a Set with readOnly and
    // never reaches the owner.
    ColumnarBranch* addLeaf(unsigned column, Packer* packer, bool readOnly = false);

    std::map<vo::u32, Packer*> columns;
    std::map<vo::u32, bool> readOnly;
    MapTable* table;

private:
    // Emits rows in column order starting at `col`, at most `missing`.
    void emitFrom(Context& ctx, std::map<vo::u32, Packer*>::iterator col, VData* rows,
                  size_t skip, unsigned& missing);
};

// ---- the registry ----
struct OidOrder {
    bool operator()(const OID& a, const OID& b) const { return a.compare(&b); }
};
using MibRegistry = std::map<OID, Branch*, OidOrder>;

MibRegistry& mibRegistry();
void addBranch(const OID& oid, Branch* branch);
void addScalarLeaf(const OID& oid, Packer* packer, ScalarProvider* provider);
ColumnarBranch* addColumnarBranch(const OID& oid, MapTable* table);
void addStringScalar(const OID& oid, const std::string& text);
// True when `prefix`'s arcs begin `oid`.
bool isPrefix(const OID& prefix, const OID& oid);
