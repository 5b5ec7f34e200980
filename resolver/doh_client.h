// The DNS-over-HTTPS client.
//
// For now it keeps only the server's URL and the verify flag that the
// configuration hands it; no query goes over HTTPS yet.
#pragma once

#include <string>

class DohClient {
public:
    DohClient(const std::string& url, bool verify) : url_(url), verify_(verify) {}

    void setDohServer(bool verify, const std::string& url) {
        verify_ = verify;
        url_ = url;
        changes_++;
    }
    const std::string& url() const { return url_; }
    bool verify() const { return verify_; }
    // How often setDohServer() was called.
    unsigned changes() const { return changes_; }

private:
    std::string url_;
    bool verify_;
    unsigned changes_ = 0;
};
