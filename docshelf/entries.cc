/*
 * Turns file-system objects into list entries and entries into bus messages. The type comes from a
 * file's first bytes or its extension, refresh fills id, size and time from lstat, and toMessage
 * writes the keys, with package entries adding fields and folders dropping sizes. Folder and store
 * entries keep a reference to a Watches object, which must outlive them because their destructor
 * releases the watch there.
 */
#include "entries.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>

#include "package.h"
#include "vo/bus/ids.h"
#include "vo/bus/looper.h"
#include "vo/core/fileops.h"
#include "watches.h"

namespace docshelf {

namespace {

// Indexed by TypeCode, so the order must follow the enum.
const char* const kTypeNames[TYPE_COUNT] = {
    "",          "package", "backup",     "script", "rif", "directory", "ssh key", "bios image",
    "userledger backup", "store",
};

// Compared byte by byte, so the host's byte order does not matter.
struct Magic {
    unsigned char bytes[4];
    u32 type;
};
// In the order of the type table.
const Magic kMagics[] = {
    {{0x1e, 0xf1, 0xd0, 0xba}, TYPE_PACKAGE}, {{0x1e, 0xf1, 0x0b, 0xda}, TYPE_PACKAGE},
    {{0x88, 0xac, 0xa1, 0xb1}, TYPE_BACKUP},  {{0xef, 0xa8, 0x91, 0x72}, TYPE_BACKUP},
    {{0xef, 0xa8, 0x91, 0x73}, TYPE_BACKUP},  {{'Q', 'L', 'F', 'F'}, TYPE_BIOS},
    {{0x6f, 0x1c, 0xfd, 0xdd}, TYPE_LEDGER_BACKUP},
};

// The dot stays in the result: "a.b.rsc" gives ".rsc".
std::string extensionOf(const std::string& shortName) {
    size_t dot = shortName.rfind('.');
    return dot == std::string::npos ? "" : shortName.substr(dot);
}

}  // namespace

// A code past the table gives "" instead of an out-of-bounds read.
const char* typeName(u32 code) { return code < TYPE_COUNT ? kTypeNames[code] : ""; }

// Inode 0x12345 on device 0x801 gives 0x00012345 ^ 0x08010000 = 0x08002345.
u32 entryId(const struct stat& st) {
    return u32(st.st_ino) ^ u32(u32(st.st_dev) << 16);
}

// The empty name leaves the decision to the magic table alone.
bool isPackageMagic(const unsigned char* head, size_t n) {
    return n >= 4 && typeOfFile(head, n, "") == TYPE_PACKAGE;
}

u32 typeOfFile(const unsigned char* head, size_t n, const std::string& shortName) {
    // The bytes win over the name: a package called "x.rsc" is still TYPE_PACKAGE. With fewer than
    // four bytes the table is skipped, as memcmp would look at bytes that were not read.
    if (n >= 4)
        for (const Magic& m : kMagics)
            if (memcmp(head, m.bytes, 4) == 0) return m.type;
    std::string ext = extensionOf(shortName);
    if (ext == ".rsc") return TYPE_SCRIPT;
    if (ext == ".pub") return TYPE_SSH_KEY;
    return TYPE_FILE;
}

std::string plainTypeText(const std::string& fullName) {
    size_t dot = fullName.rfind('.');
    if (dot == std::string::npos) return "file";
    return fullName.substr(dot) + " file";
}

// ---- FileEntry ----

FileEntry::FileEntry(std::string fullName, u32 parent, u32 type)
    : fullName_(std::move(fullName)), parent_(parent), type_(type) {}

FileEntry::~FileEntry() = default;

std::string FileEntry::shortName() const {
    size_t slash = fullName_.rfind('/');
    return slash == std::string::npos ? fullName_ : fullName_.substr(slash + 1);
}

void FileEntry::takeStat(const struct stat& st) {
    id_ = entryId(st);
    u64 size = u64(st.st_size);
    // A size of 5 GiB, 0x140000000, is kept as high 1 and low 0x40000000; size() joins them again.
    sizeHigh_ = u32(size >> 32);
    sizeLow_ = u32(size);
    // Shifted by the timezone so that it is on the same local scale as the fallback time in
    // refresh.
    mtime_ = u32(st.st_mtime + vo::Looper::getTimezone());
}

void FileEntry::refresh(const std::string& path) {
    struct stat st;
    // lstat does not follow a symbolic link, so the entry describes the link itself.
    if (!path.empty() && lstat(path.c_str(), &st) == 0)
        takeStat(st);
    else
        mtime_ = u32(vo::Looper::getLocaltime());
}

// The parent is not compared.
bool FileEntry::equals(const FileEntry& o) const {
    return id_ == o.id_ && fullName_ == o.fullName_ && sizeHigh_ == o.sizeHigh_ &&
           sizeLow_ == o.sizeLow_ && mtime_ == o.mtime_ && type_ == o.type_;
}

std::string FileEntry::typeText() const {
    return type_ == TYPE_FILE ? plainTypeText(fullName_) : typeName(type_);
}

void FileEntry::toMessage(message& out, u32 flags, u32 policy, const std::string& path) const {
    out.insert<u32>(vo::OBJ_ID, id_);
    out.insert<std::string>(vo::OBJ_NAME, fullName_);
    out.insert<std::string>(key::FULL_NAME, fullName_);
    out.insert<std::string>(key::SHORT_NAME, shortName());
    out.insert<u32>(key::PARENT, parent_);
    // A 5 GiB file shows 0x40000000 here; only SIZE64 carries the full size.
    out.insert<u32>(key::SIZE, sizeLow_);
    out.insert<u64>(key::SIZE64, size());
    out.insert<u32>(key::MTIME, mtime_);
    out.insert<u32>(key::TYPE, type_);
    // typeText and kind are virtual, so folders, stores and disks get their own values through
    // this shared code.
    out.insert<std::string>(key::TYPE_TEXT, typeText());
    out.insert<u32>(key::KIND, kind());
    // The size checked here is the one from the last takeStat, so the file may have changed since;
    // the read below checks again.
    if (!(flags & FLAG_CONTENTS) || size() >= CONTENTS_LIMIT || path.empty()) return;
    if (!(policy & POLICY_SENSITIVE) && vo::isSensitiveFile(path)) return;
    int fd = vo::openRegular(path, O_RDONLY);
    if (fd < 0) return;
    char buf[CONTENTS_LIMIT];
    ssize_t n;
    do {
        // A read interrupted by a signal is repeated. One that fills all 4096 bytes means the file
        // has reached the limit, and its contents are left out.
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    close(fd);
    // A file that grew past the limit since it was listed shows nothing.
    if (n < 0 || size_t(n) >= CONTENTS_LIMIT) return;
    out.insert<std::string>(key::CONTENTS, std::string(buf, size_t(n)));
}

// ---- PackageFileEntry ----

void PackageFileEntry::refresh(const std::string& path) {
    FileEntry::refresh(path);
    readPackage(path);
}

void PackageFileEntry::readPackage(const std::string& path) {
    int fd = vo::openRegular(path, O_RDONLY);
    if (fd < 0) return;
    __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in | std::ios::binary);  // closes fd
    std::istream in(&buf);
    PackageInfo info;
    // Parsing goes into a local PackageInfo, so a header that fails halfway leaves the members
    // untouched.
    if (!readPackageInfo(in, info)) return;
    pkgName = info.name;
    version = info.version;
    versionText = info.versionText;
    buildTime = info.buildTime;
    arch = info.arch;
}

bool PackageFileEntry::equals(const FileEntry& other) const {
    // The isPackage test must come before the cast below, which is valid only for a
    // PackageFileEntry.
    if (!FileEntry::equals(other) || !other.isPackage()) return false;
    const auto& o = static_cast<const PackageFileEntry&>(other);
    return pkgName == o.pkgName && versionText == o.versionText && buildTime == o.buildTime;
}

void PackageFileEntry::toMessage(message& out, u32 flags, u32 policy,
                                 const std::string& path) const {
    FileEntry::toMessage(out, flags, policy, path);
    out.insert<std::string>(key::PKG_NAME, pkgName);
    out.insert<std::string>(key::PKG_VERSION_TEXT, versionText);
    out.insert<u32>(key::PKG_BUILD_TIME, buildTime);
    out.insert<u32>(key::PKG_VERSION, version);
    out.insert<std::string>(key::PKG_ARCH, arch);
}

// ---- DirEntry, StoreEntry ----

DirEntry::DirEntry(std::string fullName, u32 parent, Watches& watches, const std::string& path,
                   bool disk, u32 type)
    : FileEntry(std::move(fullName), parent, type),
      watches_(watches),
      wd_(watches.hold(path)),
      disk_(disk) {}

// Pairs with the hold in the constructor; entries cannot be copied, so each hold is released once.
DirEntry::~DirEntry() { watches_.release(wd_); }

void DirEntry::toMessage(message& out, u32 flags, u32 policy, const std::string& path) const {
    // Folders carry neither sizes nor contents.
    FileEntry::toMessage(out, 0, policy, "");
    // The base has already inserted both size keys, so they can only be removed after its call.
    out.remove<u32>(key::SIZE);
    out.remove<u64>(key::SIZE64);
}

std::string DirEntry::typeText() const { return disk_ ? "disk" : typeName(TYPE_DIRECTORY); }

// A disk hides the store's word; otherwise the word "main" would give "main store".
std::string StoreEntry::typeText() const {
    return disk_ ? "disk" : word_ + " " + typeName(TYPE_STORE);
}

}  // namespace docshelf
