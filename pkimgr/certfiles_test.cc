// The store's files, hash links and trust epoch, checked with the openssl
// command line where another program would read them; the store services.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkimgr_keyconst.h"
#include "vo/testing/pkistore.h"
#include "vo/bus/error.h"
#include "vo/testing/pki.h"

using namespace pki;
using namespace storetest;
using pkitest::quote;
using pkitest::run;

namespace {

// Fixture for these tests. Its helpers read the epoch back from the file, the record and the
// notifications separately, so that a test can compare the three copies with the value in the
// store.
class Files : public StoreTest {
protected:
    // Three trusted certificates with one subject (ids 1-3).
    void threeAlike() {
        // The serial follows the id, so the certificates differ although their subject, and with
        // it the link hash, is the same.
        for (u32 id = 1; id <= 3; ++id) {
            X509Ptr x = makeCert("same.example", long(id));
            putRecord(CERT_STORE, id, certRecord(id, x.get()));
        }
        putRecord(CERT_STORE, FIX_RECORD, fix3());
        openStore();
    }
    static message fix3() {
        message m;
        m.insert<u32>(0, 3);
        return m;
    }
    // Eight lower-case hex digits with leading zeros, the form that openssl prints for a subject
    // hash and that begins each link name.
    std::string hashOf(u32 id) {
        char b[16];
        snprintf(b, sizeof b, "%08x", store->cert(id)->params.nameHash);
        return b;
    }
    // Subscribes as path 700, the address the notifications are later checked against. A missing
    // reply is turned into a failure message, so tests need to check just one kind of result.
    message subscribeEpoch() {
        message sub;
        sub.insert<u32>(vo::SYS_SUBSCRIBE_CMD, NOTIFY_TRUST_EPOCH);
        auto r = bus->call({STORE_HANDLER}, vo::CMD_SUBSCRIBE, sub,
                           {.path = {700}, .policy = vo::POLICY_ALL, .user = ""});
        return r ? *r : vo::failedMsg("no reply");
    }
    // Takes the messages off the bus, so a second call shows just those sent since. Other commands
    // taken along the way are dropped.
    std::vector<message> epochNotes() {
        std::vector<message> out;
        for (message& m : bus->takeSent())
            if (m.get<u32>(vo::SYS_COMMAND) == NOTIFY_TRUST_EPOCH) out.push_back(m);
        return out;
    }
    u64 epochFile() {
        std::string s = slurp(EPOCH_FILE);
        // All bits set stands for a missing file or one of the wrong length, so that the
        // comparison in the test fails visibly.
        if (s.size() != 8) return ~0ull;
        // Decodes most significant byte first, independently of the code that wrote it: 01 02 at
        // the end gives 0x0102.
        u64 v = 0;
        for (unsigned char c : s) v = (v << 8) | c;
        return v;
    }
    // Same decoding for the copy in the store's record, which is kept as a byte field under number
    // 1.
    u64 epochRecord() {
        vo::bytes b = getRecord(CERT_STORE, EPOCH_RECORD).get<vo::bytes>(1);
        if (b.size() != 8) return ~0ull;
        u64 v = 0;
        for (u8 c : b) v = (v << 8) | c;
        return v;
    }
    void putEpochFile(u64 v) {
        vo::bytes b;
        // The inverse of epochFile: i runs from 7 to 0, so the highest byte is written first.
        for (int i = 7; i >= 0; --i) b.push_back(u8(v >> (8 * i)));
        pkitest::writeBytes(path(EPOCH_FILE), b);
    }
};

// Start-up alone is to produce the files and links from the two records. The openssl command then
// has to accept them, which checks the formats against an independent reader.
TEST_F(Files, OpensslReadsCertificateAndKeyFilesAndFindsTheCaThroughTheLinks) {
    PkeyPtr caKey = pki::generateKey(2048);
    X509Ptr ca = makeCaCert("Test Root CA", caKey.get());
    X509Ptr leaf = makeCert("leaf.example", 7);
    putRecord(CERT_STORE, 1, certRecord(1, ca.get(), TYPE_CA, true, caKey.get()));
    putRecord(CERT_STORE, 2, certRecord(2, leaf.get(), TYPE_CERT, true, pkitest::rsaKey()));
    openStore();
    for (u32 id : {1u, 2u}) {
        SCOPED_TRACE(id);
        const std::string cert = path(store->cert(id)->certPath());
        const std::string key = path(store->cert(id)->keyPath());
        int st = -1;
        std::string hash = run(std::string(pkitest::kOpenssl) + " x509 -in " + quote(cert) + " -noout -subject_hash", &st);
        ASSERT_EQ(st, 0);
        // openssl ends its output with a newline, hence the one added here.
        EXPECT_EQ(hash, hashOf(id) + "\n");
        // The two subjects differ, so each hash has a single link and its number is 0.
        EXPECT_EQ(store->cert(id)->linkName, hashOf(id) + ".0");
        EXPECT_EQ(linkOf(root_, store->cert(id)->linkName), cert);
        // Despite its name, mod holds the public key as PEM, derived from the private key file.
        // Equality with the key printed from the certificate shows that the two files belong
        // together.
        std::string mod = run(std::string(pkitest::kOpenssl) + " pkey -in " + quote(key) + " -passin " +
                                  quote("pass:" + kCurrent) + " -pubout",
                              &st);
        EXPECT_EQ(st, 0);
        std::string certPub = run(std::string(pkitest::kOpenssl) + " x509 -in " + quote(cert) + " -noout -pubkey", &st);
        EXPECT_EQ(mod, certPub);
        // This header marks the traditional PEM form with its encryption named in clear; a PKCS#8
        // file would not have it.
        EXPECT_NE(slurp(store->cert(id)->keyPath()).find("DEK-Info: DES-EDE3-CBC"), std::string::npos);
        EXPECT_EQ(modeOf(key), 0600u);
        // A wrong passphrase does not open it.
        run(std::string(pkitest::kOpenssl) + " pkey -in " + quote(key) + " -passin pass:wrong -noout 2>/dev/null", &st);
        EXPECT_NE(st, 0);
    }
    for (const char* d : {"/var/cm/cert", "/var/cm/key", "/var/cm/hash_sha1", "/var/cm/crl", "/ram/crl"})
        EXPECT_EQ(modeOf(path(d)) & 0777, 0700u) << d;
    // The own CA publishes its CRL through the r0 link.
    EXPECT_EQ(linkOf(root_, hashOf(1) + ".r0"), path("/var/cm/crl/ca_1"));

    // A certificate the CA issued verifies against the link folder.
    CertSpec s;
    s.cn = "issued.example";
    // Signed with the CA's key but not put into the store, so that verifying it depends on finding
    // the CA through its link.
    s.issuer = ca.get();
    s.issuerKey = caKey.get();
    s.serial = 99;
    X509Ptr issued = pkitest::makeCert(pkitest::ecKey(), s);
    pkitest::TempDir tmp;
    BioPtr b(BIO_new_file(tmp.file("issued.pem").c_str(), "w"));
    ASSERT_TRUE(b && PEM_write_bio_X509(b.get(), issued.get()) == 1);
    // Closing the BIO flushes the file; openssl could otherwise read an incomplete one.
    b.reset();
    int st = -1;
    // With -CApath openssl hashes the issuer's name and opens the link of that hash, so a wrong
    // link name or target makes this fail.
    std::string out = run(std::string(pkitest::kOpenssl) + " verify -CApath " + quote(path("/var/cm/hash_sha1")) + " " +
                              quote(tmp.file("issued.pem")) + " 2>&1",
                          &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;
}

TEST_F(Files, ThreeLinksOfOneHashAreRenumberedDenseOnRemoval) {
    threeAlike();
    const std::string h = hashOf(1);
    EXPECT_EQ(certLinks(root_), (std::vector<std::string>{h + ".0 -> /var/cm/cert/1", h + ".1 -> /var/cm/cert/2",
                                                          h + ".2 -> /var/cm/cert/3"}));
    // Removing number 0: number 2 takes its place and is stored so.
    auto out = pkitest::capture([&] { store->removeHashLink(store->cert(1)); });
    // The comparison is exact: one line means one rename, and number 1 was left where it was.
    EXPECT_EQ(out.err, "mv symlink /var/cm/hash_sha1/" + h + ".2 > /var/cm/hash_sha1/" + h + ".0\n");
    EXPECT_EQ(certLinks(root_), (std::vector<std::string>{h + ".0 -> /var/cm/cert/3", h + ".1 -> /var/cm/cert/2"}));
    EXPECT_EQ(store->cert(3)->linkNo, 0);
    EXPECT_EQ(store->cert(3)->linkName, h + ".0");
    // The new number must reach the record as well as the object, or the next start would see the
    // old one.
    EXPECT_EQ(getRecord(CERT_STORE, 3).get<u32>(CK_LINK_NO), 0u);
    EXPECT_EQ(store->cert(1)->linkNo, -1);
    EXPECT_EQ(store->cert(1)->linkName, "");
    // The index agrees with the folder: id 3 holds number 0 and id 2 still holds number 1.
    EXPECT_EQ(store->linkIndex().at(store->cert(1)->params.nameHash), (CertStore::HashLinks{{0, 3}, {1, 2}}));
    // Trusted again: the lowest free number.
    store->createHashLink(store->cert(1));
    // Numbers 0 and 1 are taken without a gap, so the next one is the size of the map, 2.
    EXPECT_EQ(store->cert(1)->linkNo, 2);
    // Removing the highest number renames nothing.
    out = pkitest::capture([&] { store->removeHashLink(store->cert(1)); });
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(certLinks(root_), (std::vector<std::string>{h + ".0 -> /var/cm/cert/3", h + ".1 -> /var/cm/cert/2"}));
}

TEST_F(Files, RemovingALinkTheIndexDoesNotKnowHarmsNoOtherLink) {
    threeAlike();
    const std::string h = hashOf(1);
    // An object that believes it holds number 1, which belongs to id 2.
    Certificate* c = store->cert(1);
    // A regular removal first, which moves id 3 to number 0. The fields are then set by hand to
    // disagree with the index.
    store->removeHashLink(c);
    c->linkPresent = true;
    c->linkNo = 1;
    c->linkName = h + ".1";
    // Neither test for ownership holds: the index has id 2 under number 1, and the link leads to
    // certificate 2. So the file stays, and since no entry carries id 1, the index stays as well.
    auto out = pkitest::capture([&] { store->removeHashLink(c); });
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(certLinks(root_), (std::vector<std::string>{h + ".0 -> /var/cm/cert/3", h + ".1 -> /var/cm/cert/2"}));
    // And an object whose hash the index has never seen.
    c->linkPresent = true;
    c->params.nameHash = 0x12345678;
    c->linkNo = 0;
    c->linkName = "12345678.0";
    // With no index entry and no such link file there is nothing to delete, but the object's own
    // fields must still be reset.
    store->removeHashLink(c);
    EXPECT_EQ(c->linkNo, -1);
    EXPECT_EQ(certLinks(root_).size(), 2u);
}

TEST_F(Files, FiveChangesWithinOneSecondAdvanceTheEpochOnceAndEveryCopyAgrees) {
    openStore();
    ASSERT_FALSE(vo::isError(subscribeEpoch()));
    const u64 start = store->epoch();
    // The factors are widened before they are multiplied, so the expected value is the full 64-bit
    // product.
    EXPECT_EQ(start, u64(kSeed) * u64(kEpochMultiplier));  // nothing known yet
    // The calls fall at 0, 190, 380, 570 and 760 ms, and the loop ends at 950 ms. Each replaces
    // the timer of the one before.
    for (int i = 0; i < 5; ++i) {
        store->scheduleEpochUpdate();
        bus->runFor(190);
    }
    EXPECT_EQ(store->epoch(), start);
    EXPECT_TRUE(store->epochPending());
    // Runs to 1750 ms, which is 990 ms after the last call. The timers of the earlier calls would
    // be due by now, so an unchanged epoch shows that they were replaced.
    bus->runFor(1000 - 190 - 10);
    EXPECT_EQ(store->epoch(), start);
    std::string shown;
    // Crosses 1760 ms, when the last timer is due, and captures what is printed at that moment.
    auto out = pkitest::capture([&] { bus->runFor(20); });
    EXPECT_EQ(store->epoch(), start + 1);
    EXPECT_FALSE(store->epochPending());
    EXPECT_EQ(out.out, "trust store updated\n");
    EXPECT_EQ(epochFile(), start + 1);
    EXPECT_EQ(modeOf(path(EPOCH_FILE)), 0600u);
    EXPECT_EQ(epochRecord(), start + 1);
    auto notes = epochNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].get<u32>(vo::OBJ_ID), u32(start + 1));
    // The message is addressed to the subscriber's path.
    EXPECT_EQ(notes[0].getVector<u32>(vo::SYS_TO), (vo::Path{700}));
    // Long enough for a leftover timer to fire; the epoch and the list of notifications must stay
    // as they are.
    bus->runFor(5000);
    EXPECT_EQ(store->epoch(), start + 1);
    EXPECT_TRUE(epochNotes().empty());
}

TEST_F(Files, EpochGoesOnFromTheLargerOfStoreAndFileAndNeverRepeats) {
    openStore();
    const u64 first = store->epoch();
    // Called directly, so no simulated second has to pass before the file and the record are
    // written.
    store->advanceEpoch();
    // A restart goes on from where it was.
    openStore();
    EXPECT_EQ(store->epoch(), first + 1);
    store->advanceEpoch();
    EXPECT_EQ(epochFile(), first + 2);
    // A reboot empties /ram: the store's record still holds it.
    unlink(path(EPOCH_FILE).c_str());
    openStore();
    EXPECT_EQ(store->epoch(), first + 2);
    // The file ahead of the record (the record write was lost): the file.
    const u64 ahead = (((first >> 32) + 1) << 32) | 0xfffffffeull;
    putEpochFile(ahead);
    openStore();
    EXPECT_EQ(store->epoch(), ahead);
    ASSERT_FALSE(vo::isError(subscribeEpoch()));
    // Two direct calls are not merged as scheduled ones are, so two notifications are expected.
    store->advanceEpoch();
    store->advanceEpoch();
    bus->settle();
    // The notification carries the low 32 bits; file and record all 64.
    auto notes = epochNotes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].get<u32>(vo::OBJ_ID), 0xffffffffu);
    EXPECT_EQ(notes[1].get<u32>(vo::OBJ_ID), 0u);
    EXPECT_EQ(epochFile(), ahead + 2);
    EXPECT_EQ(epochRecord(), ahead + 2);
    // Confirms that the chosen start value really crosses the 32-bit boundary, without which the
    // checks above would prove less.
    EXPECT_EQ(u32(ahead + 2), 0u);
}

TEST_F(Files, CertificateFileFailuresAreReported) {
    openStore();
    X509Ptr x = makeCert("fail.example");
    // Unparsable DER: refused with OpenSSL's errors.
    auto* bad = newCertificateObject(TYPE_CERT);
    bad->params.certificate = {0x30, 0x03, 0x02, 0x01};
    bad->fileName = "ff";
    bool ok = true;
    auto out = pkitest::capture([&] { ok = store->writeCertFile(bad); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.err.find("der2cert failed"), std::string::npos) << out.err;
    // This object was not handed to the store, so the test frees it.
    delete bad;
    // A certificate folder that cannot be written: the import is refused
    // and leaves nothing behind.
    ASSERT_EQ(rename(path("/var/cm/cert").c_str(), path("/var/cm/cert.away").c_str()), 0);
    // A plain file where the folder should be makes opening anything below it fail, even for root,
    // whom removed write permission would not stop.
    put("/var/cm/cert", "not a folder");
    Certificate* c = store->newImportedObject(CertParams());
    fillFrom(*c, x.get());
    out = pkitest::capture([&] { ok = store->addImported(c, "imp", false); });
    EXPECT_FALSE(ok);
    // The refused import must undo each of its steps: the object in the store, the allocated id
    // and the record.
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(store->allocator().size() == 0);
    EXPECT_FALSE(hasRecord(CERT_STORE, 1));
    // Once writable again it goes in, under a unique name.
    unlink(path("/var/cm/cert").c_str());
    ASSERT_EQ(rename(path("/var/cm/cert.away").c_str(), path("/var/cm/cert").c_str()), 0);
    for (int i = 0; i < 2; ++i) {
        Certificate* d = store->newImportedObject(CertParams());
        fillFrom(*d, x.get());
        ASSERT_TRUE(store->addImported(d, "imp", false));
    }
    // The first successful import gets id 1, so the refused one did not use it up.
    EXPECT_EQ(store->cert(1)->name, "imp");
    EXPECT_EQ(store->cert(2)->name, "imp_1");
    EXPECT_TRUE(fileHasData("/var/cm/cert/1"));
    EXPECT_EQ(getRecord(CERT_STORE, 2).get<std::string>(vo::OBJ_NAME), "imp_1");
}

TEST_F(Files, KeyFilesComeFromTheCurrentOrTheLegacyPassphrase) {
    X509Ptr x = makeCert("k.example");
    putRecord(CERT_STORE, 1, certRecord(1, x.get(), TYPE_CERT, true, pkitest::rsaKey()));
    // The same key sealed with the legacy passphrase; id 3 below uses one that neither attempt can
    // open.
    putRecord(CERT_STORE, 2, certRecord(2, x.get(), TYPE_CERT, true, pkitest::rsaKey(), &kLegacy));
    const std::string other = "nobody-knows";
    putRecord(CERT_STORE, 3, certRecord(3, x.get(), TYPE_CERT, true, pkitest::rsaKey(), &other));
    putRecord(CERT_STORE, FIX_RECORD, fix3());
    openStore();
    EXPECT_NE(initOut.out.find("caching key for 1: ok\n"), std::string::npos) << initOut.out;
    // (decryptKeyAtRest reports each passphrase that fails on the way.)
    const std::string& o = initOut.out;
    // The positions split the output by certificate, so that a message can be tied to the id it
    // was printed for.
    const size_t k2 = o.find("caching key for 2: "), k3 = o.find("caching key for 3: ");
    ASSERT_NE(k2, std::string::npos) << o;
    ASSERT_NE(k3, std::string::npos) << o;
    EXPECT_NE(o.find("decrypted old key 2\nok\n", k2), std::string::npos) << o;
    // The legacy message has to come before the output for id 3 begins, which ties it to id 2.
    EXPECT_LT(o.find("decrypted old key 2"), k3);
    EXPECT_NE(o.find("getKey failed\n", k3), std::string::npos) << o;
    EXPECT_TRUE(store->cert(1)->keyFilePresent);
    EXPECT_TRUE(store->cert(2)->keyFilePresent);
    EXPECT_FALSE(store->cert(3)->keyFilePresent);
    EXPECT_FALSE(exists("/var/cm/key/3"));
    int st = -1;
    // The file made from the legacy key opens with the current passphrase, so it was encrypted
    // anew and not merely copied.
    run(std::string(pkitest::kOpenssl) + " pkey -in " + quote(path("/var/cm/key/2")) + " -passin " +
            quote("pass:" + kCurrent) + " -noout",
        &st);
    EXPECT_EQ(st, 0);
    // The next start finds them and writes nothing.
    openStore();
    EXPECT_EQ(initOut.out.find("caching key for 1"), std::string::npos);
}

TEST_F(Files, DirectoriesAreMadeOwnerOnly) {
    EXPECT_TRUE(ensureDirectory("/var/cm/newdir"));
    // A usual creation mask of 022 takes nothing from 0700, so the expected value is 0700 either
    // way.
    EXPECT_EQ(modeOf(path("/var/cm/newdir")) & 07777, 0700u & ~0022u);
    // A mode unlike the one used on creation, so that a repeated call that reset it would be
    // noticed.
    ASSERT_EQ(chmod(path("/var/cm/newdir").c_str(), 0750), 0);
    EXPECT_TRUE(ensureDirectory("/var/cm/newdir"));  // left as it is
    EXPECT_EQ(modeOf(path("/var/cm/newdir")) & 07777, 0750u);
    // The parent does not exist, and missing levels are not created.
    EXPECT_FALSE(ensureDirectory("/var/none/deeper"));
    EXPECT_FALSE(fileHasData("/var/cm/newdir/none"));
    put("/var/cm/empty", "");
    // An empty file counts as having no data, like the missing one above.
    EXPECT_FALSE(fileHasData("/var/cm/empty"));
    put("/var/cm/full", "x");
    EXPECT_TRUE(fileHasData("/var/cm/full"));
}

TEST_F(Files, RemovedCertificatesAndCasTakeTheirFilesAndLinksWithThem) {
    PkeyPtr caKey = pki::generateKey(2048);
    X509Ptr ca = makeCaCert("Remove CA", caKey.get());
    X509Ptr leaf = makeCert("leaf.example", 5);
    putRecord(CERT_STORE, 1, certRecord(1, ca.get(), TYPE_CA, true, caKey.get()));
    // An issued certificate is tied to its CA by the id in its record, and that tie is what the
    // removal of the CA has to follow.
    message issued = certRecord(2, leaf.get(), TYPE_ISSUED, false, pkitest::rsaKey());
    issued.insert<u32>(CK_CA_ID, 1);
    putRecord(CERT_STORE, 2, issued);
    putRecord(CERT_STORE, 3, certRecord(3, leaf.get(), TYPE_CERT, true, pkitest::rsaKey()));
    putRecord(CERT_STORE, FIX_RECORD, fix3());
    openStore();
    put("/var/cm/ca_crl/1.crl", "der");
    put("/var/cm/crl/ca_1", "pem");
    ASSERT_TRUE(exists("/var/cm/key/2"));
    // A certificate: its files and link; the epoch follows.
    Certificate* c = store->cert(3);
    // Copied before the removal, because removeHashLink clears linkName. The same goes for caLink
    // below.
    const std::string link = c->linkName;
    store->onRemoved(c);
    EXPECT_FALSE(exists("/var/cm/cert/3"));
    EXPECT_FALSE(exists("/var/cm/key/3"));
    EXPECT_FALSE(exists("/var/cm/hash_sha1/" + link));
    EXPECT_TRUE(store->epochPending());
    // A CA: its CRL files, its issued certificates, and its own files too.
    const std::string caLink = store->cert(1)->linkName;
    store->onRemoved(store->cert(1));
    // Certificate 2 was not removed by name; it goes because its CA did, together with its record
    // and key file.
    EXPECT_EQ(store->cert(2), nullptr);
    EXPECT_FALSE(hasRecord(CERT_STORE, 2));
    EXPECT_FALSE(exists("/var/cm/key/2"));
    EXPECT_FALSE(exists("/var/cm/ca_crl/1.crl"));
    EXPECT_FALSE(exists("/var/cm/crl/ca_1"));
    EXPECT_FALSE(exists("/var/cm/cert/1"));
    EXPECT_FALSE(exists("/var/cm/key/1"));
    EXPECT_FALSE(exists("/var/cm/hash_sha1/" + caLink));
    // The first 8 characters are the hash, to which the CRL link adds its own suffix.
    EXPECT_FALSE(exists("/var/cm/hash_sha1/" + caLink.substr(0, 8) + ".r0"));
}

TEST_F(Files, StoreServices) {
    X509Ptr a = makeCert("a.example", 1);
    X509Ptr b = makeCert("b.example", 2, pkitest::ecKey());
    putRecord(CERT_STORE, 4, certRecord(4, a.get(), TYPE_CERT, true));
    putRecord(CERT_STORE, 5, certRecord(5, a.get(), TYPE_CERT, true, pkitest::rsaKey()));
    putRecord(CERT_STORE, 6, certRecord(6, b.get(), TYPE_CERT, true));
    message tpl = certRecord(7, nullptr, TYPE_TEMPLATE, false);
    tpl.insert<std::string>(vo::OBJ_NAME, "obj4");  // a name twice: the lowest id wins
    putRecord(CERT_STORE, 7, tpl);
    putRecord(CERT_STORE, FIX_RECORD, fix3());
    openStore();
    EXPECT_EQ(store->findByName("obj4"), store->cert(4));
    EXPECT_EQ(store->findByName("none"), nullptr);
    EXPECT_EQ(store->findTemplate(7), store->cert(7));
    // Id 4 exists, but it is not a template; the lookup checks the type as well as the id.
    EXPECT_EQ(store->findTemplate(4), nullptr);
    EXPECT_EQ(store->findIssued(4), nullptr);

    struct {
        const char* base;
        const char* unique;
    } names[] = {{"fresh", "fresh"}, {"obj4", "obj7"}, {"obj6", "obj7"}, {"a.example", "a.example"}};
    for (const auto& n : names) EXPECT_EQ(store->uniqueName(n.base), n.unique) << n.base;
    store->cert(6)->name = "www";
    EXPECT_EQ(store->uniqueName("www"), "www_1");
    // The second argument is left out of the comparison, so an object may keep the name it already
    // has.
    EXPECT_EQ(store->uniqueName("www", store->cert(6)), "www");

    std::string fp = store->cert(6)->params.fingerprint;
    // Upper case checks that the comparison ignores case. The cast matters because toupper is
    // undefined for negative char values.
    for (char& ch : fp) ch = char(toupper(static_cast<unsigned char>(ch)));
    bool found = false;
    auto out = pkitest::capture([&] { found = store->existsByFingerprint(fp); });
    EXPECT_TRUE(found);
    EXPECT_EQ(out.out, "certificate exists " + fp + "\n");
    EXPECT_FALSE(store->existsByFingerprint("00"));

    const bytes skid = store->cert(6)->params.skid;
    // Guarded because a certificate need not carry a subject key identifier.
    if (!skid.empty()) {
        EXPECT_EQ(store->findBySkid(skid, 0), store->cert(6));
        // A type of 0 matched above; asking for a CA must reject the same certificate.
        EXPECT_EQ(store->findBySkid(skid, TYPE_CA), nullptr);
    }
    // An empty identifier must find nothing, and not the first certificate that lacks one.
    EXPECT_EQ(store->findBySkid(bytes(), 0), nullptr);

    // The key matches 4 and 5: 4 has no key yet, so the search stops there;
    // a preferred object that matches wins.
    EXPECT_EQ(store->findByKey(nullptr, pkitest::rsaKey()), store->cert(4));
    EXPECT_EQ(store->findByKey(store->cert(5), pkitest::rsaKey()), store->cert(5));
    // The preferred object holds a different key, so the search goes on as if none had been named.
    EXPECT_EQ(store->findByKey(store->cert(6), pkitest::rsaKey()), store->cert(4));
    EXPECT_EQ(store->findByKey(nullptr, pkitest::ecKey()), store->cert(6));
    // Once 4 has its key it no longer ends the search, which changes the answer of the same query
    // below from 4 to 5.
    ASSERT_TRUE(store->attachKey(store->cert(4), pkitest::rsaKey()));
    EXPECT_TRUE(fileHasData("/var/cm/key/4"));
    EXPECT_EQ(store->findByKey(nullptr, pkitest::rsaKey()), store->cert(5));  // the last one

    CertParams p;
    p.usage = USAGE_KEY_CERT_SIGN;
    p.comment = "Generated by Strandix";
    // Not added to the store, so the unique_ptr owns the object.
    std::unique_ptr<Certificate> ca(store->newImportedObject(p));
    EXPECT_EQ(ca->type, TYPE_CA);
    p.comment = "elsewhere";
    std::unique_ptr<Certificate> plain(store->newImportedObject(p));
    // The usage is the same as before, so the comment alone makes the difference: both are needed
    // for the CA type.
    EXPECT_EQ(plain->type, TYPE_CERT);
    EXPECT_TRUE(plain->trusted);
}

}  // namespace
