/*
 * Parses XML into a tree of nodes with numeric ids, and loads whole directories of such documents.
 * parseDocument feeds the text to expat, whose callbacks in Builder attach each new element to the
 * innermost open one; the first failure stops the parse and supplies the reason. Attribute values
 * stay text until a get<T>() converts them, so a malformed value does not make its document fail.
 * DocumentCollection::load parses the files in name order, keeping the good ones and listing the
 * rest as skipped.
 */
#include "vo/markup/markup.h"

#include <dirent.h>
#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vo/core/lstream.h"
#include "vo/core/sys.h"

namespace xml {

// ---------------------------------------------------------------- values

namespace {

// Just these four characters; a form feed or vertical tab counts as content and makes a number
// malformed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isBlank(s[a])) a++;
    while (b > a && isBlank(s[b - 1])) b--;
    return s.substr(a, b - a);
}

// Strict u32: decimal or 0x-hex, nothing else.
bool parseU32(const std::string& t, u32& out) {
    if (t.empty()) return false;
    int base = 10;
    size_t i = 0;
    // A bare "0x" is too short for this branch, stays decimal and fails at the x.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        i = 2;
    }
    unsigned long long v = 0;
    for (; i < t.size(); i++) {
        char c = t[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + d;
        // Checked after every digit, so v is below 2^32 before each multiplication and cannot
        // overflow 64 bits. On failure out is left untouched.
        if (v > 0xffffffffull) return false;
    }
    out = u32(v);
    return true;
}

// "e30" -> 30 with the given letter; no leading zeros.
bool parseName(const char* name, char letter, u32& id) {
    if (name[0] != letter || name[1] == 0) return false;
    // "e0" is valid but "e01" is not, so each id has exactly one spelling.
    if (name[1] == '0' && name[2] != 0) return false;
    std::string digits(name + 1);
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Only digits without a leading zero get here, so the hex form cannot apply; the range check
    // still refuses "e4294967296".
    return parseU32(digits, id);
}

}  // namespace

template <>
std::optional<u32> Attribute::get<u32>() const {
    u32 v;
    if (!parseU32(trim(text_), v)) return std::nullopt;
    return v;
}

// Exact and case-sensitive: "TRUE" and "01" are both malformed.
template <>
std::optional<bool> Attribute::get<bool>() const {
    std::string t = trim(text_);
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
    return std::nullopt;
}

template <>
std::optional<std::vector<u32>> Attribute::get<std::vector<u32>>() const {
    std::vector<u32> out;
    std::string t = trim(text_);
    // Without this, "" would count as one empty piece and be refused instead of giving the empty
    // list.
    if (t.empty()) return out;
    // Pieces between commas must not be empty; within a piece, values are
    // separated by blanks.
    size_t start = 0;
    // One comma-separated piece per round. " 1 ,2 3 " is trimmed to "1 ,2 3" and gives the pieces
    // "1" and "2 3", so 1, 2, 3. "1," leaves an empty last piece and is malformed.
    for (;;) {
        size_t comma = t.find(',', start);
        std::string piece = trim(t.substr(start, comma == std::string::npos ? std::string::npos
                                                                            : comma - start));
        if (piece.empty()) return std::nullopt;
        size_t i = 0;
        // The trimmed piece has no blanks at its ends, so i is always on a value and each round
        // moves forward.
        while (i < piece.size()) {
            size_t j = i;
            while (j < piece.size() && !isBlank(piece[j])) j++;
            u32 v;
            if (!parseU32(piece.substr(i, j - i), v)) return std::nullopt;
            out.push_back(v);
            while (j < piece.size() && isBlank(piece[j])) j++;
            i = j;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// The pointer goes into attrs_, so a later add() may invalidate it.
const Attribute* AttributeList::find(u32 id) const {
    for (const auto& a : attrs_)
        if (a.id() == id) return &a;
    return nullptr;
}

// ---------------------------------------------------------------- nodes

const Node* Node::find(u32 id) const {
    for (const auto& k : kids_)
        if (k.id() == id) return &k;
    return nullptr;
}

// Keeps a pointer to the parent's child vector: the parent must outlive the iterator and stay
// where it is.
NodeIterator::NodeIterator(const Node& parent, u32 id) : kids_(&parent.children()), id_(id) {}

const Node* NodeIterator::next() {
    while (pos_ < kids_->size()) {
        // pos_ moves past the child before it is returned, so the next call resumes behind it.
        const Node& n = (*kids_)[pos_++];
        if (n.id() == id_) return &n;
    }
    return nullptr;
}

// Moves to the first match at or after i, so begin() can be dereferenced at once if there is one.
// With none it stops at size() and equals end().
NodeIterator::iterator::iterator(const std::vector<Node>* v, size_t i, u32 id) : v_(v), i_(i), id_(id) {
    skip();
}
void NodeIterator::iterator::skip() {
    while (i_ < v_->size() && (*v_)[i_].id() != id_) i_++;
}
const Node& NodeIterator::iterator::operator*() const { return (*v_)[i_]; }
// Not for use on end(): i_ would pass size() and never compare equal to end() again.
NodeIterator::iterator& NodeIterator::iterator::operator++() {
    i_++;
    skip();
    return *this;
}
NodeIterator::iterator NodeIterator::begin() const { return iterator(kids_, 0, id_); }
NodeIterator::iterator NodeIterator::end() const { return iterator(kids_, kids_->size(), id_); }

// ---------------------------------------------------------------- parsing

namespace {

// Also bounds the recursion of code that walks or destroys the tree.
constexpr size_t MAX_DEPTH = 64;

// State of one parse, handed to expat's C callbacks as user data. It must not move while parsing,
// since expat holds its address and stack may point at root.
struct Builder {
    XML_Parser p;
    Node root;
    bool haveRoot = false;
    // The open elements, outermost first. The pointers into child vectors stay valid because only
    // the innermost open element gains children, and its earlier children are closed and off the
    // stack.
    std::vector<Node*> stack;
    std::string error;

    // Keeps the first reason only; XML_FALSE makes the stop final rather than a pause.
    void fail(const std::string& why) {
        if (error.empty()) {
            error = "line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " + why;
            XML_StopParser(p, XML_FALSE);
        }
    }

    static void start(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* b = static_cast<Builder*>(ud);
        // Expat may still deliver a pending callback after XML_StopParser.
        if (!b->error.empty()) return;
        u32 id;
        if (!parseName(name, 'e', id)) return b->fail(std::string("element name ") + name);
        // The stack holds the ancestors: the 64th level sees 63 and passes, the 65th sees 64 and
        // fails.
        if (b->stack.size() >= MAX_DEPTH) return b->fail("elements nested too deeply");
        Node n(id);
        n.setLine(u32(XML_GetCurrentLineNumber(b->p)));
        // atts alternates names and values and ends with a null name.
        for (int i = 0; atts[i]; i += 2) {
            u32 aid;
            if (!parseName(atts[i], 'a', aid))
                return b->fail(std::string("attribute name ") + atts[i]);
            if (n.attributes().find(aid))
                return b->fail(std::string("attribute ") + atts[i] + " given twice");
            n.attributes().add(Attribute(aid, atts[i + 1]));
        }
        Node* slot;
        // Empty only for the top element, since expat itself rejects a second one.
        if (b->stack.empty()) {
            b->root = std::move(n);
            b->haveRoot = true;
            slot = &b->root;
        } else {
            auto& kids = b->stack.back()->children();
            kids.push_back(std::move(n));
            slot = &kids.back();
        }
        b->stack.push_back(slot);
    }

    static void end(void* ud, const XML_Char*) {
        auto* b = static_cast<Builder*>(ud);
        // The stack can be empty if the element's start was refused.
        if (!b->stack.empty()) b->stack.pop_back();
    }

    // With no DOCTYPE a document cannot declare entities, so only the built-in ones and character
    // references are expanded.
    static void doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Builder*>(ud)->fail("DOCTYPE not allowed");
    }
};

}  // namespace

// root is assigned only on success and error only on failure; the other keeps the caller's value.
bool parseDocument(const std::string& text, Node& root, std::string& error) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) {
        error = "out of memory";
        return false;
    }
    Builder b{p, Node(), false, {}, {}};
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, &Builder::start, &Builder::end);
    XML_SetStartDoctypeDeclHandler(p, &Builder::doctype);
    // The whole text is the final chunk, so expat reports elements still open at its end.
    XML_Status st = XML_Parse(p, text.data(), int(text.size()), XML_TRUE);
    // After fail() expat only reports an aborted parse, so the reason already stored takes
    // precedence. The line number has to be read before the parser is freed.
    if (b.error.empty() && st != XML_STATUS_OK) {
        b.error = "line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
                  XML_ErrorString(XML_GetErrorCode(p));
    }
    XML_ParserFree(p);
    if (!b.error.empty()) {
        error = b.error;
        return false;
    }
    if (!b.haveRoot) {
        error = "no element";
        return false;
    }
    root = std::move(b.root);
    return true;
}

size_t DocumentCollection::load(const std::string& dir) {
    // Cleared before the directory is opened, so a failed load leaves an empty collection, not the
    // previous one.
    docs_.clear();
    skipped_.clear();
    std::string path = vo::sysPath(dir);
    DIR* d = opendir(path.c_str());
    if (!d) {
        vo::lstream(vo::TOPIC_PLATFORM, vo::LOG_WARN)
            << "xml: cannot read " << path << ": " << strerror(errno);
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string full = path + "/" + e->d_name;
        struct stat st;
        // stat() follows symbolic links, so a link to a regular file is loaded too.
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
    }
    closedir(d);
    // readdir() gives no particular order. The sort compares characters, not numbers: "10-a.xml"
    // comes before "9-a.xml".
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string text;
        std::string error;
        Node root;
        if (!vo::readFile(path + "/" + n, text)) {
            error = strerror(errno);
        } else if (parseDocument(text, root, error)) {
            docs_.emplace_back(n, std::move(root));
            continue;
        }
        // Reached by unreadable and malformed files alike; a good one has already continued.
        skipped_.push_back(n);
        vo::lstream(vo::TOPIC_PLATFORM, vo::LOG_WARN)
            << "xml: " << n << ": " << error << ", skipped";
    }
    return docs_.size();
}

}  // namespace xml
