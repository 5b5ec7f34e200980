// vo::Store on SQLite: one database file per store path.
//
//   rec(id INTEGER PRIMARY KEY, body BLOB NOT NULL)   body = flat message
//   meta(k TEXT PRIMARY KEY, v)                       ("format", 1)
//
// journal_mode=DELETE, synchronous=FULL, a busy time-out of 5 s; outside a
// batch every set, remove and removeAll is one autocommit statement, so it
// is atomic and on disk when it returns; a batch is one IMMEDIATE
// transaction begun by its first write, and SQLite's locking makes several
// handles and processes on one file safe.  The file and its folders (0700)
// are created by the first write, never by opening or reading.
//
// Failures: a write that fails for want of space or for an I/O error fails
// alone (the next one is tried afresh; a file whose first write failed may
// stay behind empty, which is an empty store).  A file that is no database
// is refused for the life of the handle; a store that SQLite finds damaged
// (at opening, by a quick check) is read as far as it goes and never
// written.
#include "vo/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "vo/core/lstream.h"
#include "vo/core/sys.h"

namespace vo {

namespace {

constexpr int BUSY_MS = 5000;

Store::WriteHook& writeHook() {
    static Store::WriteHook* h = new Store::WriteHook;
    return *h;
}

void beforeWrite(const std::string& path, Store::Write kind, u32 id) {
    if (const Store::WriteHook& h = writeHook()) h(path, kind, id);
}
constexpr char STORE_ROOT[] = "/vorn/store/";  // relative names; sysPath() by the constructor

// mkdir -p for the parent folders of a machine path.
bool makeParents(const std::string& file) {
    for (size_t i = 1; i < file.size(); i++) {
        if (file[i] != '/') continue;
        std::string part = file.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) {
        if (db && sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
};

}  // namespace

struct Store::Impl {
    std::string file;  // path on this machine
    std::string path;  // system path, for log lines
    sqlite3* db = nullptr;
    bool notStore = false;  // not a database: logged once, then refused
    bool damaged = false;   // a damaged store: logged once, read as far as it goes, never written
    bool batch = false;     // begin() called, commit()/rollback() not yet
    bool txn = false;       // the batch's transaction is open
    bool batchFailed = false;  // a write of the batch failed: the batch is lost
    std::set<u32> reported;    // malformed records already logged

    ~Impl() {
        if (txn && db && !sqlite3_get_autocommit(db)) exec("ROLLBACK");
        if (db) sqlite3_close(db);
    }

    void log(const std::string& what) const {
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "store " << path << ": " << what
            << (db ? std::string(": ") + sqlite3_errmsg(db) : std::string());
    }

    bool exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
        lstream(TOPIC_PLATFORM, LOG_ERROR) << "store " << path << ": " << (err ? err : "error");
        sqlite3_free(err);
        return false;
    }

    void markDamaged(const std::string& why) {
        if (damaged) return;
        damaged = true;
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "store " << path << ": damaged, kept as it is and not written (" << why << ")";
    }

    // After a failed statement: a file that is no database, or a damaged
    // one, is remembered as such; any other failure (no space, I/O) is not,
    // so that a later call tries again.  false when the handle is closed.
    bool classify(bool keepOpen) {
        int code = sqlite3_errcode(db) & 0xff;
        if (code == SQLITE_NOTADB) {
            notStore = true;
        } else if (code == SQLITE_CORRUPT) {
            markDamaged(sqlite3_errmsg(db));
            if (keepOpen) return true;  // read what can be read
        }
        sqlite3_close(db);
        db = nullptr;
        return false;
    }

    // 1 the tables are there, 0 they are not, -1 the schema cannot be read.
    int hasTables() {
        Stmt s(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('rec','meta')");
        if (!s) return -1;
        if (sqlite3_step(s.get()) != SQLITE_ROW) return -1;
        return sqlite3_column_int(s.get(), 0) == 2 ? 1 : 0;
    }

    // A quick integrity check; a store it finds damaged is marked so.  A
    // check that cannot run (the file busy, an I/O error) proves nothing.
    void quickCheck() {
        Stmt s(db, "PRAGMA quick_check(1)");
        int rc = s ? sqlite3_step(s.get()) : sqlite3_errcode(db);
        if (rc == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s.get(), 0);
            std::string result = t ? reinterpret_cast<const char*>(t) : "";
            if (result != "ok") markDamaged(result);
        } else if ((sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT) {
            markDamaged(sqlite3_errmsg(db));
        }
    }

    // Opens the database; creates it (and its folders) only when `create`.
    bool open(bool create) {
        if (db) return true;
        if (notStore) return false;
        if (!create && access(file.c_str(), F_OK) != 0) return false;
        if (create && !makeParents(file)) {
            lstream(TOPIC_PLATFORM, LOG_ERROR) << "store " << path << ": cannot create its folder";
            return false;
        }
        int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            log("cannot open");
            sqlite3_close(db);
            db = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db, BUSY_MS);
        sqlite3_extended_result_codes(db, 1);
        if (!exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;")) return classify(true);
        // The tables are made only when missing, so that opening a store
        // needs no write lock (another handle may hold one for a batch).
        int tables = hasTables();
        if (tables < 0) return classify(true);
        if (tables == 1) {
            if (!damaged) quickCheck();
            return true;
        }
        if (damaged) return true;
        if (!exec("CREATE TABLE IF NOT EXISTS rec(id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                  "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v);"
                  "INSERT OR IGNORE INTO meta VALUES('format', 1);"))
            return classify(false);
        return true;
    }

    bool fileExists() const { return access(file.c_str(), F_OK) == 0; }

    // Logs a record that does not decode, once per record and handle.
    void reportMalformed(u32 id, const char* tail) {
        if (!reported.insert(id).second) return;
        lstream(TOPIC_PLATFORM, LOG_ERROR)
            << "store " << path << ": record " << id << " is malformed" << tail;
    }

    // Reads record id: 1 found, 0 absent, -1 failure.
    int read(u32 id, message& out) {
        out.clear();
        if (!open(false)) return 0;
        Stmt s(db, "SELECT body FROM rec WHERE id=?");
        if (!s) {
            log("select");
            return -1;
        }
        sqlite3_bind_int64(s.get(), 1, sqlite3_int64(id));
        int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) {
            log("read of " + std::to_string(id));
            return -1;
        }
        const void* p = sqlite3_column_blob(s.get(), 0);
        int n = sqlite3_column_bytes(s.get(), 0);
        if (!out.unflatten(static_cast<const u8*>(p), size_t(n))) {
            out.clear();
            reportMalformed(id, "");
            return -1;
        }
        return 1;
    }

    // A failed write inside a batch loses the batch: SQLite may have rolled
    // the transaction back already, and nothing written after it may then
    // land on its own.
    bool failWrite(const std::string& what) {
        log(what);
        if ((sqlite3_errcode(db) & 0xff) == SQLITE_CORRUPT) markDamaged(sqlite3_errmsg(db));
        if (batch) {
            batchFailed = true;
            if (txn && sqlite3_get_autocommit(db)) txn = false;
        }
        return false;
    }

    bool write(const char* sql, u32 id, const bytes* body) {
        if (batch && batchFailed) return false;
        if (!open(true)) {
            if (batch) batchFailed = true;
            return false;
        }
        if (damaged) {
            if (batch) batchFailed = true;
            return false;
        }
        if (batch && !txn) {
            if (!exec("BEGIN IMMEDIATE")) {
                batchFailed = true;
                return false;
            }
            txn = true;
        }
        Stmt s(db, sql);
        if (!s) return failWrite("prepare");
        if (body) {
            sqlite3_bind_int64(s.get(), 1, sqlite3_int64(id));
            sqlite3_bind_blob(s.get(), 2, body->data(), int(body->size()), SQLITE_STATIC);
        } else if (sqlite3_bind_parameter_count(s.get()) > 0) {
            sqlite3_bind_int64(s.get(), 1, sqlite3_int64(id));
        }
        if (sqlite3_step(s.get()) != SQLITE_DONE) return failWrite("write of " + std::to_string(id));
        return true;
    }

    // Ends an open transaction without keeping it.
    void rollbackTxn() {
        if (txn && db && !sqlite3_get_autocommit(db)) exec("ROLLBACK");
        txn = false;
    }
};

std::string Store::resolve(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    return STORE_ROOT + name;
}

Store::Store(const std::string& path) : impl_(std::make_unique<Impl>()), path_(resolve(path)) {
    impl_->file = sysPath(path_);
    impl_->path = path_;
    firstTime_ = access(impl_->file.c_str(), F_OK) != 0;
    impl_->open(false);
}

Store::~Store() = default;

message Store::get(u32 id) const {
    message m;
    impl_->read(id, m);
    return m;
}

bool Store::get(u32 id, message& out) const { return impl_->read(id, out) == 1; }

bool Store::has(u32 id) const {
    if (!impl_->open(false)) return false;
    Stmt s(impl_->db, "SELECT 1 FROM rec WHERE id=?");
    if (!s) return false;
    sqlite3_bind_int64(s.get(), 1, sqlite3_int64(id));
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

void Store::setWriteHook(WriteHook hook) { writeHook() = std::move(hook); }

bool Store::set(u32 id, const message& record) {
    beforeWrite(path_, Write::SET, id);
    bytes body = record.flatten();
    return impl_->write("INSERT OR REPLACE INTO rec(id, body) VALUES(?, ?)", id, &body);
}

bool Store::remove(u32 id) {
    beforeWrite(path_, Write::REMOVE, id);
    // No file: nothing stored, nothing to remove.
    if (!impl_->fileExists() && !impl_->db) return !(impl_->batch && impl_->batchFailed);
    return impl_->write("DELETE FROM rec WHERE id=?", id, nullptr);
}

bool Store::removeAll() {
    beforeWrite(path_, Write::REMOVE_ALL, 0);
    if (!impl_->fileExists() && !impl_->db) return !(impl_->batch && impl_->batchFailed);
    return impl_->write("DELETE FROM rec", 0, nullptr);
}

std::vector<u32> Store::ids() const {
    std::vector<u32> out;
    if (!impl_->open(false)) return out;
    Stmt s(impl_->db, "SELECT id FROM rec ORDER BY id");
    if (!s) return out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(u32(sqlite3_column_int64(s.get(), 0)));
    if (rc != SQLITE_DONE) impl_->log("listing");
    return out;
}

void Store::forEach(const std::function<void(u32, const message&)>& fn,
                    std::vector<u32>* malformed) const {
    if (malformed) malformed->clear();
    if (!impl_->open(false)) return;
    // Read everything first, so that fn may write to the store.
    std::vector<std::pair<u32, message>> recs;
    {
        Stmt s(impl_->db, "SELECT id, body FROM rec ORDER BY id");
        if (!s) return;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            u32 id = u32(sqlite3_column_int64(s.get(), 0));
            message m;
            const void* p = sqlite3_column_blob(s.get(), 1);
            int n = sqlite3_column_bytes(s.get(), 1);
            if (!m.unflatten(static_cast<const u8*>(p), size_t(n))) {
                impl_->reportMalformed(id, ", skipped");
                if (malformed) malformed->push_back(id);
                continue;
            }
            recs.emplace_back(id, std::move(m));
        }
        if (rc != SQLITE_DONE) impl_->log("listing");
    }
    for (const auto& [id, m] : recs) fn(id, m);
}

size_t Store::count() const {
    if (!impl_->open(false)) return 0;
    Stmt s(impl_->db, "SELECT COUNT(*) FROM rec");
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return 0;
    return size_t(sqlite3_column_int64(s.get(), 0));
}

bool Store::isEmpty() const { return count() == 0; }

bool Store::begin() {
    if (impl_->batch) return false;
    impl_->batch = true;
    impl_->batchFailed = false;
    return true;
}

bool Store::commit() {
    Impl& I = *impl_;
    if (!I.batch) return false;
    if (I.txn && !I.batchFailed) beforeWrite(path_, Write::COMMIT, 0);
    I.batch = false;
    if (I.batchFailed) {
        I.batchFailed = false;
        I.rollbackTxn();
        return false;
    }
    if (!I.txn) return true;
    if (I.exec("COMMIT")) {
        I.txn = false;
        return true;
    }
    I.rollbackTxn();
    return false;
}

void Store::rollback() {
    impl_->batch = false;
    impl_->batchFailed = false;
    impl_->rollbackTxn();
}

bool Store::inBatch() const { return impl_->batch; }

}  // namespace vo
