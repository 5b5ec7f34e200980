// storetext: typed-record text into stores, and the canonical dump of every
// store under /vorn/store (both under VO_ROOT).
//
//   storetext load FILE...        writes the records of the files
//   storetext dump [--skip PATH]  dumps every store (but PATH) to stdout
//   storetext check FILE...       parses the files, prints them canonically
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "recordtext.h"

namespace {

int usage() {
    std::cerr << "usage: storetext load FILE... | dump [--skip PATH]... | check FILE...\n";
    return 2;
}

bool readAll(const char* file, std::vector<rectext::StoreText>& out) {
    std::ifstream f(file);
    if (!f) {
        std::cerr << file << ": cannot read\n";
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string error;
    if (!rectext::parse(ss.str(), out, error)) {
        std::cerr << file << ": " << error << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "load" || cmd == "check") {
        std::vector<rectext::StoreText> stores;
        for (int i = 2; i < argc; i++)
            if (!readAll(argv[i], stores)) return 1;
        if (cmd == "check") {
            for (const auto& s : stores) std::cout << rectext::dumpStore(s.path, s.records);
            return 0;
        }
        return rectext::load(stores) ? 0 : 1;
    }
    if (cmd == "dump") {
        std::vector<std::string> skip;
        for (int i = 2; i < argc; i++) {
            if (strcmp(argv[i], "--skip") == 0 && i + 1 < argc) skip.push_back(argv[++i]);
            else return usage();
        }
        std::cout << rectext::dumpAll(skip);
        return 0;
    }
    return usage();
}
