// libFuzzer target: the description parser never crashes, and every
// attribute of an accepted document reads safely in every form.
#include <string>

#include "vo/markup/markup.h"

namespace {
void walk(const xml::Node& n) {
    for (const auto& a : n.attributes().all()) {
        (void)a.get<xml::u32>();
        (void)a.get<bool>();
        (void)a.get<std::vector<xml::u32>>();
    }
    for (const auto& k : n.children()) walk(k);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xml::Node root;
    std::string err;
    if (xml::parseDocument(std::string(reinterpret_cast<const char*>(data), size), root, err)) walk(root);
    return 0;
}
