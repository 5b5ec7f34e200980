// Key jobs: requests made from a worker's key (commands 2 and 6), checked
// with the openssl command line; worker errors, an unreachable worker,
// completions out of order; the worker's own answers; a certificate job
// that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "certcreate.h"
#include "keyjob.h"
#include "vo/bus/error.h"
#include "vo/core/sys.h"
#include "vo/core/userfile.h"
#include "vo/testing/pki.h"
#include "vo/testing/pkistore.h"

using namespace pki;
using namespace storetest;
using pkitest::quote;
using pkitest::run;

namespace {

// The worker's address, used both as the target the bus double watches and as the sender that
// reply() puts into its answers.
const vo::Path kWorker = {WORKER_PROGRAM, KEY_WORKER_HANDLER};

// args goes to a shell with its redirections, so callers pass file names through quote(); st
// receives the exit status.
std::string openssl(const std::string& args, int* st, const std::string& input = "") {
    return run(std::string(pkitest::kOpenssl) + " " + args, st, input);
}

// Runs the store and a KeyWorker in one process, with the bus double between them. realWorker()
// answers posts at once, for tests of the final result; holdWorker() keeps them back, for tests
// that look at the state between a job's acceptance and its end.
class Jobs : public StoreTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
        vo::makeDirs(vo::USER_ROOT);
        openStore();
    }
    // The worker of this process answers the posts.
    void realWorker() {
        bus->answer(kWorker, 2, [this](const message& req) -> std::optional<message> {
            return worker.cmdUnknown(req, 2);
        });
    }
    // Posts are held until reply() or workOff() answers them.
    void holdWorker() { bus->silence(kWorker); }
    // The held posts not answered yet, answered by this process's worker.
    void workOff() {
        // requestsTo() lists the answered posts too, so the index skips them: with one post worked
        // off earlier and one new, only posts[1] is handled. reply() does not move the index, so a
        // test uses one way or the other.
        auto posts = bus->requestsTo(kWorker);
        for (; answered < posts.size(); ++answered) reply(posts[answered], worker.cmdUnknown(posts[answered], 2));
    }
    // Turns a bare result into the worker's answer to this post: the request id is copied and the
    // post's sender becomes the target. The id decides which waiting job gets it, so answers can
    // come in any order. settle() lets the store act before the caller checks.
    void reply(const message& post, message r) {
        r.insert<u32>(vo::SYS_KIND, vo::KIND_REPLY);
        r.insert<u32>(vo::SYS_REQUEST_ID, post.get<u32>(vo::SYS_REQUEST_ID));
        r.insert_vector<u32>(vo::SYS_TO, post.getVector<u32>(vo::SYS_FROM));
        r.insert_vector<u32>(vo::SYS_FROM, kWorker);
        r.insert<u32>(vo::SYS_POLICY, vo::POLICY_ALL);
        ASSERT_TRUE(bus->peer().send(r));
        bus->settle();
    }
    // Adds a template through the store's own command and returns its id, or ID_NONE without a
    // reply. EXPECT is used because ASSERT cannot return from a function with a result.
    u32 addTemplate(const std::string& name, message extra = {}) {
        extra.insert<std::string>(PKI_COMMON_NAME, name);
        auto r = bus->call({STORE_HANDLER}, vo::CMD_ADDOBJ, extra);
        EXPECT_TRUE(r && !vo::isError(*r));
        return r ? r->get<u32>(vo::OBJ_ID) : vo::ID_NONE;
    }
    // size is either a bit count such as 2048 or a curve number such as CURVE_P384; both travel in
    // PKI_KEY_SIZE.
    static message generate(u32 size, message m = {}) {
        m.insert<std::string>(PKI_COMMON_NAME, "req.example");
        m.insert<u32>(PKI_KEY_SIZE, size);
        return m;
    }
    static message files(u32 id, const std::string& keyFile, const std::string& reqFile, const std::string& pass = "") {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        m.insert<std::string>(PKI_KEY_FILE, keyFile);
        m.insert<std::string>(PKI_REQUEST_FILE, reqFile);
        // Without a passphrase the field is left out, not sent empty, which asks for a clear key
        // file.
        if (!pass.empty()) m.insert<std::string>(PKI_KEY_PASSPHRASE, pass);
        return m;
    }
    // Real location below the test's root, needed by symlink, modeOf and openssl; vo::readFile,
    // vo::makeDirs and exists() take the name without that prefix.
    std::string user(const std::string& rel) const { return path(std::string(vo::USER_ROOT) + "/" + rel); }
    // Asks with command 11 and returns the error text of a failed job, else field 37. The answer
    // uses a failure up: the next call for the same id gives "done", so a test has one chance to
    // read text and code together. 0xdead in code marks a missing reply.
    std::string progress(u32 id, u32* code = nullptr) {
        message m;
        m.insert<u32>(vo::OBJ_ID, id);
        auto r = bus->call({STORE_HANDLER}, 11, m);
        if (code) *code = r ? vo::getErrorCode(*r) : 0xdead;
        if (!r) return "no reply";
        return vo::isError(*r) ? vo::getError(*r) : r->get<std::string>(37);
    }

    KeyWorker worker;
    size_t answered = 0;
};

TEST_F(Jobs, GenerateAnswersAKeyAndARequestOpensslAccepts) {
    realWorker();
    message m = generate(CURVE_P384);
    // Key usage and extended key usage share one bit set; the request must show them as two
    // extensions, checked by the two usage texts below.
    m.insert<u32>(PKI_USAGE, USAGE_DIGITAL_SIGNATURE | USAGE_SERVER_AUTH);
    message alt;
    alt.insert<u32>(PKI_ALT_KIND, ALT_DNS);
    // One DNS entry whose text looks like three. Pasted into OpenSSL's comma-separated name syntax
    // it would become a DNS name, a URI and an address.
    alt.insert<std::string>(PKI_ALT_TEXT, "victim.example,URI:http://evil/,IP:10.1.2.3");
    m.insert_vector<message>(PKI_ALT_NAMES, {alt});
    m.insert<std::string>(PKI_CHALLENGE_PASSWORD, "abcd");
    const u32 leaveBefore = loop.leaveValue();
    auto r = bus->call({STORE_HANDLER}, 2, m);
    ASSERT_TRUE(r && !vo::isError(*r)) << (r ? vo::getError(*r) : "no reply");
    EXPECT_EQ(loop.leaveValue(), 0u) << leaveBefore;
    // The post: to [75,8], command 2, the curve.
    auto posts = bus->requestsTo(kWorker);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].get<u32>(vo::SYS_COMMAND), 2u);
    EXPECT_EQ(posts[0].get<u32>(PKI_KEY_SIZE), CURVE_P384);

    pkitest::TempDir tmp;
    int st = -1;
    // Field 15 is the private key and field 11 the request, both DER.
    std::string key = openssl("ec -inform DER -in " + quote(tmp.put("k.der", r->get<bytes>(15))) + " -noout -text 2>&1", &st);
    EXPECT_EQ(st, 0) << key;
    EXPECT_NE(key.find("ASN1 OID: secp384r1"), std::string::npos) << key;
    // -verify checks the request's signature with the public key inside it. The verdict goes to
    // standard error, hence 2>&1.
    std::string req = openssl("req -inform DER -in " + quote(tmp.put("r.der", r->get<bytes>(11))) + " -verify -noout -text 2>&1", &st);
    EXPECT_EQ(st, 0) << req;
    EXPECT_NE(req.find("verify OK"), std::string::npos) << req;
    EXPECT_NE(req.find("CN = req.example"), std::string::npos) << req;
    EXPECT_NE(req.find("Digital Signature"), std::string::npos) << req;
    EXPECT_NE(req.find("TLS Web Server Authentication"), std::string::npos) << req;
    // The injected name stays one dNSName.
    EXPECT_NE(req.find("DNS:victim.example,URI:http://evil/,IP:10.1.2.3"), std::string::npos) << req;
    // Equal positions mean the first URI text is followed directly by IP, as inside the single
    // name. Split names would print a space after the comma, so the second search would give npos
    // and differ.
    EXPECT_EQ(req.find("URI:http://evil/,"), req.find("URI:http://evil/,IP")) << req;
    // The text dump hides the string type of the challenge password; asn1parse shows it.
    std::string asn = openssl("asn1parse -inform DER -in " + quote(tmp.file("r.der")), &st);
    EXPECT_NE(asn.find("PRINTABLESTRING   :abcd"), std::string::npos) << asn;
}

TEST_F(Jobs, WorkerRefusalsAndSizesRefusedAtOnce) {
    realWorker();
    struct Case {
        u32 size;
        const char* text;
        // Whether the worker sees the request: 512 is under the 8192 limit and fails there, while
        // 8193, the first value above it, is refused by the store.
        bool posted;
    } cases[] = {
        {512, "failed to generate private key", true},   // no curve of that number
        {1000000, "key-size is limited to 8192 bits", false},
        {8193, "key-size is limited to 8192 bits", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const size_t before = bus->requestsTo(kWorker).size();
        pkitest::Captured out;
        std::optional<message> r;
        out = pkitest::capture([&] { r = bus->call({STORE_HANDLER}, 2, generate(c.size)); });
        ASSERT_TRUE(r);
        EXPECT_EQ(vo::getError(*r), c.text);
        EXPECT_EQ(bus->requestsTo(kWorker).size(), before + (c.posted ? 1 : 0));
    }
}

TEST_F(Jobs, TheWorkerChecksAndMakesKeys) {
    PkeyPtr ec = generateKey(CURVE_P256);
    bytes der;
    ASSERT_TRUE(pkey2der(ec.get(), der));
    message withKey;
    withKey.insert<bytes>(PKI_KEY_DER, der);
    // Command 1 with a key checks it, and an empty answer means accepted; with a size it makes a
    // key instead.
    EXPECT_TRUE(worker.cmdUnknown(withKey, 1).empty());
    message junk;
    junk.insert<bytes>(PKI_KEY_DER, bytes{0x30, 0x03, 0x02, 0x01, 0x07});
    pkitest::Captured out = pkitest::capture([&] { EXPECT_EQ(vo::getError(worker.cmdUnknown(junk, 1)), "bad key provided"); });
    message curve;
    curve.insert<u32>(PKI_KEY_SIZE, CURVE_P256);
    message made = worker.cmdUnknown(curve, 1);
    EXPECT_TRUE(der2pkey(made.get<bytes>(PKI_KEY_DER)) != nullptr);
    message bad;
    bad.insert<u32>(PKI_KEY_SIZE, 512);
    out = pkitest::capture([&] {
        EXPECT_EQ(vo::getError(worker.cmdUnknown(bad, 1)), "failed to generate key");
        EXPECT_EQ(vo::getError(worker.cmdUnknown(bad, 2)), "failed to generate private key");
        message huge;
        huge.insert<u32>(PKI_KEY_SIZE, 8193);
        EXPECT_EQ(vo::getError(worker.cmdUnknown(huge, 2)), "failed to generate private key");
    });
    EXPECT_EQ(vo::getErrorCode(worker.cmdUnknown({}, 3)), vo::ERR_NOT_SUPPORTED);
}

// One request gets two answers under the same id: the template's id on acceptance, then the result
// once the files are written. Both turns use one template, so the second also needs the first to
// have freed it.
TEST_F(Jobs, FilesFromATemplateEncryptedOrClearWithBothAnswers) {
    holdWorker();
    const u32 id = addTemplate("files.example");
    for (const std::string pass : {"secret-pass", ""}) {
        SCOPED_TRACE(pass);
        const std::string k = pass.empty() ? "clear.key" : "enc.key";
        const u32 rid = bus->post({STORE_HANDLER}, 6, files(id, k, "sub/../req.pem", pass));
        pkitest::Captured out;
        // "sub/../req.pem" has a ".." component.
        out = pkitest::capture([&] { bus->settle(); });
        // In the second turn sub exists, so the refusal comes from the name itself and not from a
        // missing directory.
        EXPECT_EQ(vo::getError(*bus->takeReply(rid)), "bad file name");
        vo::makeDirs(std::string(vo::USER_ROOT) + "/sub");
        const u32 rid2 = bus->post({STORE_HANDLER}, 6, files(id, k, "sub/req.pem", pass));
        out = pkitest::capture([&] { bus->settle(); });
        auto first = bus->takeReply(rid2);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->get<u32>(vo::OBJ_ID), id);
        out = pkitest::capture([&] { workOff(); });
        auto second = bus->takeReply(rid2);
        ASSERT_TRUE(second);
        EXPECT_FALSE(vo::isError(*second)) << vo::getError(*second);
        EXPECT_NE(out.out.find("certificate request file sub/req.pem and private key file " + k + " created"),
                  std::string::npos)
            << out.out;
        EXPECT_FALSE(store->cert(id)->busy);
        EXPECT_EQ(modeOf(user(k)), 0600u);
        std::string text;
        vo::readFile(std::string(vo::USER_ROOT) + "/" + k, text);
        // Compares two truths: the header of an encrypted PEM key is there exactly when a
        // passphrase was given.
        EXPECT_EQ(text.find("DEK-Info: DES-EDE3-CBC") != std::string::npos, !pass.empty()) << text;
        int st = -1;
        std::string pub = openssl("pkey -in " + quote(user(k)) + " -passin " + quote("pass:" + pass) + " -pubout", &st);
        EXPECT_EQ(st, 0);
        std::string reqPub = openssl("req -in " + quote(user("sub/req.pem")) + " -verify -noout -pubkey 2>/dev/null", &st);
        EXPECT_EQ(st, 0);
        // Key and request belong together. sub/req.pem is the same name in both turns, so this
        // also shows the second request replaced the first.
        EXPECT_EQ(pub, reqPub);
        if (!pass.empty()) {
            openssl("pkey -in " + quote(user(k)) + " -passin pass:wrong -noout 2>/dev/null", &st);
            EXPECT_NE(st, 0);
        }
    }
}

TEST_F(Jobs, BadFileNamesUnknownAndBusyTemplates) {
    holdWorker();
    const u32 id = addTemplate("names.example");
    // A link in the user root that leads out of it.
    ASSERT_EQ(symlink(path("/var/cm").c_str(), user("out").c_str()), 0);
    // out/r.pem contains no ".." and so is caught only by resolving links. The NUL name is built
    // with length 3, because a plain literal would stop at "k", a good name.
    struct Case {
        const char* what;
        message fields;
        u32 code;
        const char* text;
    } cases[] = {
        {"parent of the root", files(id, "../x", "r.pem"), vo::ERR_FAILED, "bad file name"},
        {"out by a link", files(id, "k.pem", "out/r.pem"), vo::ERR_FAILED, "bad file name"},
        {"NUL", files(id, std::string("k\0x", 3), "r.pem"), vo::ERR_FAILED, "bad file name"},
        {"empty", files(id, "", "r.pem"), vo::ERR_FAILED, "bad file name"},
        {"unknown template", files(999, "k.pem", "r.pem"), vo::ERR_NO_OBJECT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<message> r;
        pkitest::capture([&] { r = bus->call({STORE_HANDLER}, 6, c.fields); });
        ASSERT_TRUE(r);
        EXPECT_EQ(vo::getErrorCode(*r), c.code);
        EXPECT_EQ(vo::getError(*r), c.text);
        // A refusal that left busy set would block the template for later requests, as ERR_BUSY
        // below shows.
        EXPECT_FALSE(store->cert(id)->busy);
    }
    EXPECT_TRUE(bus->requestsTo(kWorker).empty());
    std::optional<message> r;
    pkitest::capture([&] { r = bus->call({STORE_HANDLER}, 6, files(id, "k.pem", "r.pem")); });
    EXPECT_EQ(r->get<u32>(vo::OBJ_ID), id);
    EXPECT_TRUE(store->cert(id)->busy);
    // New file names, so the refusal rests on the busy template alone; no second post goes out.
    pkitest::capture([&] { r = bus->call({STORE_HANDLER}, 6, files(id, "k2.pem", "r2.pem")); });
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_BUSY);
    EXPECT_EQ(vo::getError(*r), "");
    EXPECT_EQ(bus->requestsTo(kWorker).size(), 1u);
}

TEST_F(Jobs, AWorkerErrorOrNoWorkerIsPassedOnFreesTheTemplateAndShowsInProgressOnce) {
    const u32 id = addTemplate("err.example");
    struct Case {
        const char* what;
        message answer;
        u32 code;
        const char* text;
    } cases[] = {
        {"worker error", vo::failedMsg("failed to generate private key"), vo::ERR_FAILED,
         "failed to generate private key"},
        // The loader's answer when no program [75] is described.
        {"no worker", vo::errorMsg(vo::ERR_UNREACHABLE, ""), vo::ERR_UNREACHABLE, ""},
    };
    holdWorker();
    // Counts the posts answered, since requestsTo() keeps old ones: the second case finds two and
    // answers posts[1].
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 rid = bus->post({STORE_HANDLER}, 6, files(id, "k.pem", "r.pem"));
        pkitest::capture([&] { bus->settle(); });
        auto first = bus->takeReply(rid);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->get<u32>(vo::OBJ_ID), id);
        auto posts = bus->requestsTo(kWorker);
        ASSERT_EQ(posts.size(), n + 1);
        reply(posts[n++], c.answer);
        auto second = bus->takeReply(rid);
        ASSERT_TRUE(second);
        EXPECT_EQ(vo::getErrorCode(*second), c.code);
        EXPECT_EQ(vo::getError(*second), c.text);
        EXPECT_FALSE(store->cert(id)->busy);
        u32 code = 0;
        EXPECT_EQ(progress(id, &code), c.text);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(progress(id), "done");
        EXPECT_TRUE(store->jobs().empty());
    }
    // Command 2 passes the error on as well; without any script the bus
    // double answers as the loader does for a missing program.
    bus->answer(kWorker, 2, [](const message&) -> std::optional<message> { return vo::errorMsg(vo::ERR_UNREACHABLE, ""); });
    auto r = bus->call({STORE_HANDLER}, 2, generate(2048));
    ASSERT_TRUE(r);
    EXPECT_EQ(vo::getErrorCode(*r), vo::ERR_UNREACHABLE);
}

TEST_F(Jobs, JobsFinishingOutOfOrderEachFreeOnlyTheirOwnTemplate) {
    holdWorker();
    const u32 a = addTemplate("a.example");
    const u32 b = addTemplate("b.example");
    const u32 ra = bus->post({STORE_HANDLER}, 6, files(a, "a.key", "a.pem"));
    const u32 rb = bus->post({STORE_HANDLER}, 6, files(b, "b.key", "b.pem"));
    pkitest::capture([&] { bus->settle(); });
    // Takes the acceptances away so that takeReply() below returns the results.
    bus->takeReply(ra);
    bus->takeReply(rb);
    auto posts = bus->requestsTo(kWorker);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(store->jobs().size(), 2u);
    EXPECT_TRUE(store->cert(a)->busy && store->cert(b)->busy);
    // b's key first, then a's error.
    message key;
    bytes der;
    PkeyPtr k = generateKey(CURVE_P256);
    ASSERT_TRUE(pkey2der(k.get(), der));
    key.insert<bytes>(PKI_KEY_DER, der);
    // posts[1] belongs to b. A store that matched answers by arrival would end a's job here.
    pkitest::Captured out = pkitest::capture([&] { reply(posts[1], key); });
    EXPECT_TRUE(store->cert(a)->busy);
    EXPECT_FALSE(store->cert(b)->busy);
    EXPECT_NE(out.out.find("certificate request file b.pem and private key file b.key created"), std::string::npos);
    EXPECT_FALSE(vo::isError(*bus->takeReply(rb)));
    EXPECT_FALSE(exists(std::string(vo::USER_ROOT) + "/a.key"));
    reply(posts[0], vo::failedMsg("failed to generate private key"));
    EXPECT_FALSE(store->cert(a)->busy);
    EXPECT_EQ(vo::getError(*bus->takeReply(ra)), "failed to generate private key");
    EXPECT_EQ(progress(b), "done");
    EXPECT_EQ(progress(a), "failed to generate private key");
    EXPECT_TRUE(store->jobs().empty());
}

TEST_F(Jobs, AFailedCertificateJobLeavesNoObjectNoFileAndItsIdFree) {
    holdWorker();
    const u32 tpl = addTemplate("cert.example");
    // Set by hand because the job is queued directly, past the command that would mark the
    // template; the job must still clear it.
    store->cert(tpl)->busy = true;
    const u32 id = store->allocateId();
    ASSERT_NE(id, vo::ID_NONE);
    // The id is reserved but the object is not yet in the store; the job owns it after the move,
    // and its failure must give back both id and file.
    auto obj = std::unique_ptr<Certificate>(newCertificateObject(TYPE_ISSUED));
    obj->id = id;
    obj->fileName = vo::u2hex(id);
    obj->params.curve = CURVE_P256;
    // A file the new object might have left.
    vo::writeFile(obj->certPath(), "x");
    message req;
    req.insert<u32>(vo::OBJ_ID, tpl);
    // Sender and request id are made up; the job answers to them, so takeReply(4242) finds the
    // result.
    req.insert_vector<u32>(vo::SYS_FROM, {500});
    req.insert<u32>(vo::SYS_KIND, vo::KIND_REQUEST);
    req.insert<u32>(vo::SYS_REQUEST_ID, 4242);
    store->queueJob(new CertificateJob(*store, req, std::move(obj)));
    bus->settle();
    auto posts = bus->requestsTo(kWorker);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].get<u32>(PKI_KEY_SIZE), CURVE_P256);
    reply(posts[0], vo::failedMsg("failed to generate private key"));
    EXPECT_EQ(vo::getError(*bus->takeReply(4242)), "failed to generate private key");
    EXPECT_TRUE(store->jobs().empty());
    EXPECT_FALSE(store->cert(tpl)->busy);
    EXPECT_EQ(store->cert(id), nullptr);
    EXPECT_FALSE(store->allocator().isAllocated(id));
    EXPECT_FALSE(exists(CERT_DIR + vo::u2hex(id)));
    // The failure is kept under the template named in the request, not under the new id.
    EXPECT_EQ(progress(tpl), "failed to generate private key");
}

}  // namespace
