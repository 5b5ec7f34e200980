// vo::Store on SQLite: one database file per store path.
//
//   rec(id INTEGER PRIMARY KEY, body BLOB NOT NULL)   body = flat message
//   meta(k TEXT PRIMARY KEY, v)                       ("format", 1)
//
// journal_mode=DELETE, synchronous=FULL, a busy time-out of 5 s; outside a
// batch every set, remove and removeAll is one autocommit statement, so it
// is atomic and on disk when it returns; a batch is one IMMEDIATE
// transaction begun by its first write, and SQLite's locking makes several handles and
// processes on one file safe.  The file and its folders (0700) are created
// by the first write, never by opening or reading.
#include "vo/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    bool broken = false;  // not a database: logged once, then refused
    bool batch = false;   // begin() called, commit()/rollback() not yet
    bool txn = false;     // the batch's transaction is open

    ~Impl() {
        if (txn) exec("ROLLBACK");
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

    bool hasTables() {
        Stmt s(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('rec','meta')");
        return s && sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) == 2;
    }

    // Opens the database; creates it (and its folders) only when `create`.
    bool open(bool create) {
        if (db) return true;
        if (broken) return false;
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
        // The tables are made only when missing, so that opening a store
        // needs no write lock (another handle may hold one for a batch).
        if (!exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;") ||
            (!hasTables() &&
             !exec("CREATE TABLE IF NOT EXISTS rec(id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                   "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v);"
                   "INSERT OR IGNORE INTO meta VALUES('format', 1);"))) {
            sqlite3_close(db);
            db = nullptr;
            broken = true;
            return false;
        }
        return true;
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
            lstream(TOPIC_PLATFORM, LOG_ERROR)
                << "store " << path << ": record " << id << " is malformed";
            return -1;
        }
        return 1;
    }

    bool write(const char* sql, u32 id, const bytes* body) {
        if (!open(true)) return false;
        if (batch && !txn) {
            if (!exec("BEGIN IMMEDIATE")) return false;
            txn = true;
        }
        Stmt s(db, sql);
        if (!s) {
            log("prepare");
            return false;
        }
        if (body) {
            sqlite3_bind_int64(s.get(), 1, sqlite3_int64(id));
            sqlite3_bind_blob(s.get(), 2, body->data(), int(body->size()), SQLITE_STATIC);
        } else if (sqlite3_bind_parameter_count(s.get()) > 0) {
            sqlite3_bind_int64(s.get(), 1, sqlite3_int64(id));
        }
        if (sqlite3_step(s.get()) != SQLITE_DONE) {
            log("write of " + std::to_string(id));
            return false;
        }
        return true;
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
    if (!impl_->open(false)) return true;  // nothing stored: nothing to remove
    return impl_->write("DELETE FROM rec WHERE id=?", id, nullptr);
}

bool Store::removeAll() {
    beforeWrite(path_, Write::REMOVE_ALL, 0);
    if (!impl_->open(false)) return true;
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

void Store::forEach(const std::function<void(u32, const message&)>& fn) const {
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
                lstream(TOPIC_PLATFORM, LOG_ERROR)
                    << "store " << path_ << ": record " << id << " is malformed, skipped";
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
    return true;
}

bool Store::commit() {
    if (!impl_->batch) return false;
    impl_->batch = false;
    if (!impl_->txn) return true;
    impl_->txn = false;
    if (impl_->exec("COMMIT")) return true;
    impl_->exec("ROLLBACK");
    return false;
}

void Store::rollback() {
    impl_->batch = false;
    if (impl_->txn) impl_->exec("ROLLBACK");
    impl_->txn = false;
}

bool Store::inBatch() const { return impl_->batch; }

}  // namespace vo
