// The entries of the file list: plain files, package files, folders and
// stores, with their ids, names, types and the message form the bus sees.
#pragma once

#include <sys/stat.h>

#include <string>

#include "vo/bus/message.h"
#include "vo/core/types.h"

namespace docshelf {

using vo::message;
using vo::u32;
using vo::u64;

class Watches;

// Type codes; typeName(code) is the text of each (code 0 is derived).
enum TypeCode : u32 {
    TYPE_FILE = 0,
    TYPE_PACKAGE = 1,
    TYPE_BACKUP = 2,
    TYPE_SCRIPT = 3,
    TYPE_RIF = 4,
    TYPE_DIRECTORY = 5,
    TYPE_SSH_KEY = 6,
    TYPE_BIOS = 7,
    TYPE_LEDGER_BACKUP = 8,
    TYPE_STORE = 9,
};
constexpr u32 TYPE_COUNT = 10;
// The type table's texts ("" for code 0, whose text depends on the name).
const char* typeName(u32 code);

// Entry kinds (key 15).
constexpr u32 KIND_FILE = 1;
constexpr u32 KIND_DIR = 2;
constexpr u32 KIND_STORE = 4;

// Keys of an entry in a message.
namespace key {
constexpr u32 FULL_NAME = 1;
constexpr u32 SIZE = 2;        // u32, the low 32 bits
constexpr u32 TYPE = 3;
constexpr u32 MTIME = 4;
constexpr u32 PARENT = 5;
constexpr u32 SHORT_NAME = 6;
constexpr u32 TYPE_TEXT = 7;
constexpr u32 CONTENTS = 13;
constexpr u32 SIZE64 = 14;
constexpr u32 KIND = 15;
constexpr u32 PKG_NAME = 100;
constexpr u32 PKG_VERSION_TEXT = 101;
constexpr u32 PKG_BUILD_TIME = 102;
constexpr u32 PKG_VERSION = 103;
constexpr u32 PKG_ARCH = 107;
}  // namespace key

// OBJ_FLAGS bit that asks for the contents of small files.
constexpr u32 FLAG_CONTENTS = 0x10000;
// Policy bit that reaches sensitive files.
constexpr u32 POLICY_SENSITIVE = 0x4000;
// Files below this size may carry their contents.
constexpr u32 CONTENTS_LIMIT = 4096;

// The entry id: the low 32 bits of the inode number XOR the 32-bit device
// number shifted left by 16, in 32 bits.
u32 entryId(const struct stat& st);

// The type code the first bytes of a regular file give (n of them read),
// or, without a magic, its short name's extension.
u32 typeOfFile(const unsigned char* head, size_t n, const std::string& shortName);
// Whether the first four bytes are a package magic of the list.
bool isPackageMagic(const unsigned char* head, size_t n);

// The text of type code 0: the tail of the full name from its last "."
// and " file", or "file" without a ".".
std::string plainTypeText(const std::string& fullName);

class FileEntry {
public:
    FileEntry(std::string fullName, u32 parent, u32 type);
    virtual ~FileEntry();
    FileEntry(const FileEntry&) = delete;
    FileEntry& operator=(const FileEntry&) = delete;

    // lstat of the path: id, size and modification time; when it fails the
    // time becomes the local time now and id and size stay.
    virtual void refresh(const std::string& path);
    virtual bool equals(const FileEntry& other) const;
    // The keys of the entry; `path` is its file-system path, read for the
    // contents when flags and policy ask for them.
    virtual void toMessage(message& out, u32 flags, u32 policy, const std::string& path) const;
    virtual bool isPackage() const { return false; }
    virtual u32 kind() const { return KIND_FILE; }
    virtual std::string typeText() const;

    // The id, size and time of a stat result.
    void takeStat(const struct stat& st);
    // The new full name (a move): the short name stays.
    void rename(const std::string& fullName) { fullName_ = fullName; }
    void setParent(u32 parent) { parent_ = parent; }

    u32 id() const { return id_; }
    const std::string& fullName() const { return fullName_; }
    std::string shortName() const;
    u32 parent() const { return parent_; }
    u32 type() const { return type_; }
    u64 size() const { return u64(sizeHigh_) << 32 | sizeLow_; }
    u32 mtime() const { return mtime_; }

protected:
    u32 id_ = vo::u32(0xffffffff);
    std::string fullName_;
    u32 parent_;
    u32 type_;
    u32 sizeHigh_ = 0, sizeLow_ = 0;
    u32 mtime_ = 0;
};

class PackageFileEntry : public FileEntry {
public:
    PackageFileEntry(std::string fullName, u32 parent)
        : FileEntry(std::move(fullName), parent, TYPE_PACKAGE) {}
    // The lstat refresh, then the package header of the file.
    void refresh(const std::string& path) override;
    bool equals(const FileEntry& other) const override;
    void toMessage(message& out, u32 flags, u32 policy, const std::string& path) const override;
    bool isPackage() const override { return true; }
    // Reads the header of the file at path (the package fields stay as
    // they were when it cannot be read).
    void readPackage(const std::string& path);

    std::string pkgName, versionText, arch;
    u32 version = 0, buildTime = 0;
};

class DirEntry : public FileEntry {
public:
    // Adds the folder's watch (held until the entry is destroyed).
    DirEntry(std::string fullName, u32 parent, Watches& watches, const std::string& path, bool disk,
             u32 type = TYPE_DIRECTORY);
    ~DirEntry() override;
    void toMessage(message& out, u32 flags, u32 policy, const std::string& path) const override;
    u32 kind() const override { return KIND_DIR; }
    std::string typeText() const override;
    int watch() const { return wd_; }
    bool disk() const { return disk_; }

protected:
    Watches& watches_;
    int wd_;
    bool disk_;
};

class StoreEntry : public DirEntry {
public:
    StoreEntry(std::string fullName, u32 parent, Watches& watches, const std::string& path,
               bool disk, std::string word)
        : DirEntry(std::move(fullName), parent, watches, path, disk, TYPE_STORE),
          word_(std::move(word)) {}
    u32 kind() const override { return KIND_STORE; }
    std::string typeText() const override;
    const std::string& word() const { return word_; }

private:
    std::string word_;
};

}  // namespace docshelf
