// libvomarkup: XML documents whose elements and attributes are named by
// numeric ids (the loader's program descriptions).
//
// Text form.  XML names cannot begin with a digit, so an element with id N
// is written <eN> and an attribute with id N is written aN="...", N in
// decimal without leading zeros:
//
//   <e1>
//     <e30 a4="34" a7="/vorn/bin/snmp" a173="true" a294="1"/>
//     <e30 a4="40" a56="24,7"/>
//     <e30 a4="75" a7="/vorn/bin/pkimgr-worker" a279="1" a72="3" a280="50%"/>
//   </e1>
//
// Attribute values, as read by Attribute::get<T>():
//   u32                decimal ("4096") or hexadecimal ("0x1000"); leading
//                      and trailing blanks allowed; anything else, or a value
//                      above 4294967295, is malformed
//   bool               "true", "false", "1" or "0"
//   std::vector<u32>   u32 values separated by commas and/or blanks
//                      ("24,7", "24, 7", "24 7"); "" is the empty list
//   text()             the attribute's text as written (entities decoded)
//
// Documents: DocumentCollection(dir) reads every regular file of the
// directory whose name does not begin with "." in ascending name order.  A
// file that is not well-formed XML, that uses a DOCTYPE, nests deeper than
// 64 elements, or names an element or attribute in another way than above is
// skipped with one log line ("xml: <file>: <reason>, skipped"); the others
// still load.  Character data between elements is ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vo/core/types.h"

namespace xml {

using vo::u32;

class Attribute {
public:
    Attribute() = default;
    Attribute(u32 id, std::string text) : id_(id), text_(std::move(text)) {}
    u32 id() const { return id_; }
    const std::string& text() const { return text_; }
    // The value as T (u32, bool or std::vector<u32>); nullopt when the text
    // is not a valid T.
    template <class T>
    std::optional<T> get() const;
    // The value, or def when malformed.
    template <class T>
    T get(T def) const {
        auto v = get<T>();
        return v ? *v : def;
    }

private:
    u32 id_ = 0;
    std::string text_;
};

template <> std::optional<u32> Attribute::get<u32>() const;
template <> std::optional<bool> Attribute::get<bool>() const;
template <> std::optional<std::vector<u32>> Attribute::get<std::vector<u32>>() const;

class AttributeList {
public:
    // The attribute with the id, or null.
    const Attribute* find(u32 id) const;
    bool has(u32 id) const { return find(id) != nullptr; }
    const std::vector<Attribute>& all() const { return attrs_; }  // document order
    size_t size() const { return attrs_.size(); }
    void add(Attribute a) { attrs_.push_back(std::move(a)); }

private:
    std::vector<Attribute> attrs_;
};

class Node;

// The children of a node that have one element id, in document order:
//   for (NodeIterator it(top, 30); const Node* n = it.next();) ...
//   for (const Node& n : top.children(30)) ...
class NodeIterator {
public:
    NodeIterator(const Node& parent, u32 id);
    // The next matching child, or null at the end.
    const Node* next();

    // Range form.
    class iterator {
    public:
        iterator(const std::vector<Node>* v, size_t i, u32 id);
        const Node& operator*() const;
        const Node* operator->() const { return &**this; }
        iterator& operator++();
        bool operator!=(const iterator& o) const { return i_ != o.i_; }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

    private:
        void skip();
        const std::vector<Node>* v_;
        size_t i_;
        u32 id_;
    };
    iterator begin() const;
    iterator end() const;

private:
    const std::vector<Node>* kids_;
    size_t pos_ = 0;
    u32 id_;
};

class Node {
public:
    Node() = default;
    explicit Node(u32 id) : id_(id) {}
    u32 id() const { return id_; }
    const AttributeList& attributes() const { return attrs_; }
    AttributeList& attributes() { return attrs_; }
    // Shorthand for attributes().find(id).
    const Attribute* attribute(u32 id) const { return attrs_.find(id); }
    // The first child with the element id, or null.
    const Node* find(u32 id) const;
    NodeIterator children(u32 id) const { return NodeIterator(*this, id); }
    const std::vector<Node>& children() const { return kids_; }
    std::vector<Node>& children() { return kids_; }
    // 1-based line of the element's start tag in its file.
    u32 line() const { return line_; }
    void setLine(u32 l) { line_ = l; }

private:
    u32 id_ = 0;
    u32 line_ = 0;
    AttributeList attrs_;
    std::vector<Node> kids_;
};

class Document {
public:
    Document(std::string file, Node root) : file_(std::move(file)), root_(std::move(root)) {}
    // The file name within the directory.
    const std::string& file() const { return file_; }
    // The top element.
    const Node& root() const { return root_; }

private:
    std::string file_;
    Node root_;
};

// Parses one document's text; false (and a reason) when malformed.
bool parseDocument(const std::string& text, Node& root, std::string& error);

class DocumentCollection {
public:
    DocumentCollection() = default;
    // Loads every document of a directory given as a system path (placed
    // under the sandbox root).  A missing directory gives no documents.
    explicit DocumentCollection(const std::string& dir) { load(dir); }
    // Replaces the collection by the documents of dir; returns how many loaded.
    size_t load(const std::string& dir);
    const std::vector<Document>& documents() const { return docs_; }
    std::vector<Document>::const_iterator begin() const { return docs_.begin(); }
    std::vector<Document>::const_iterator end() const { return docs_.end(); }
    size_t size() const { return docs_.size(); }
    bool empty() const { return docs_.empty(); }
    // Files skipped as malformed in the last load.
    const std::vector<std::string>& skipped() const { return skipped_; }

private:
    std::vector<Document> docs_;
    std::vector<std::string> skipped_;
};

}  // namespace xml
