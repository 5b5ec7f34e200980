// Test support only: never include this from library or program code.
//
// NoSpace: while it lives, every write of this process to a regular file
// fails as on a full disk (RLIMIT_FSIZE 0; SIGXFSZ ignored, so write()
// fails with EFBIG instead of ending the process).  Reads, pipes and
// sockets are unaffected.  The old limit and signal disposition come back
// with release() or the destructor.  Header-only.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace votest {

class NoSpace {
public:
    NoSpace() {
        getrlimit(RLIMIT_FSIZE, &old_);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ign, &oldSig_);
        rlimit none = old_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
        on_ = true;
    }
    ~NoSpace() { release(); }
    NoSpace(const NoSpace&) = delete;
    NoSpace& operator=(const NoSpace&) = delete;

    // Space is back.
    void release() {
        if (!on_) return;
        setrlimit(RLIMIT_FSIZE, &old_);
        sigaction(SIGXFSZ, &oldSig_, nullptr);
        on_ = false;
    }

private:
    rlimit old_{};
    struct sigaction oldSig_ {};
    bool on_ = false;
};

}  // namespace votest
