// The updater against a loopback server: a correctly signed archive replaces
// the installed folder; a wrongly signed or broken one changes nothing.

#include "platform/shell/updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "platform/process/process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace vumo::shell {
namespace {

namespace fs = std::filesystem;

// EVP_EncodeBlock writes 4 characters for every started group of 3 bytes and then a NUL, so the
// buffer has one spare byte and is cut back to the returned length. For a 64-byte signature the
// buffer is 4 * 22 + 1 = 89 characters and the result 88.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// An Ed25519 key pair made for the test.
struct KeyPair {
  // Starts as null because EVP_PKEY_keygen allocates a key only when the pointer it fills is null.
  // The object owns the key until its destructor frees it.
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string public_key() const {
    unsigned char raw[32];
    // Goes in as the room in the buffer and comes back as the number of bytes written, 32 for an
    // Ed25519 key.
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    return base64(raw, n);
  }
  std::string sign(const std::string& message) const {
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself, so the digest argument has to be null and the whole
    // message is signed in one EVP_DigestSign call, without update steps.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64(sig, n);
  }
};

// Reads bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A gzip-compressed tar of a folder holding `files`.
std::string make_archive(const fs::path& work, const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path src = work / "archive-src";
  fs::create_directories(src);
  for (const auto& [name, text] : files) {
    // A name may hold folders, as "lib/libtranscribe.so" does, and an ofstream does not create
    // them.
    fs::create_directories((src / name).parent_path());
    // The unnamed stream is destroyed at the end of the statement, so the text is on file before
    // tar reads it.
    std::ofstream(src / name) << text;
  }
  const fs::path out = work / "update.tar.gz";
  // The first argument is the program's own name, argv[0]. With -C and "." the entries are stored
  // relative to the source folder, so the archive has no enclosing folder of its own.
  auto tar = process::Child::spawn(
      {.program = "/usr/bin/tar", .args = {"tar", "-czf", out.string(), "-C", src.string(), "."}, .env_set = {}});
  EXPECT_TRUE(tar);
  auto status = tar->wait();
  EXPECT_TRUE(status && status->code == 0);
  return read_all(out);
}

// Sets up an installed folder with an old program, a good archive with a new one, and a server for
// both the manifest and the archive. The handlers read manifest_ and served_archive_ when a
// request arrives, so a test fills these two before it calls the updater and may change them
// between calls.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing::fresh_test_dir("updater");
    install_ = work_ / "vumo";
    fs::create_directories(install_);
    std::ofstream(install_ / "vumo") << "old program";
    archive_ = make_archive(work_, {{"vumo", "new program"}, {"lib/libtranscribe.so", "new library"}});
    server_.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/json");
    });
    server_.server().Get("/vumo.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served_archive_, "application/gzip");
    });
    server_.start();
  }

  // The signature goes in as given, so a test can pass one that does not fit the archive or is not
  // base64 at all.
  std::string manifest(const std::string& version, const std::string& signature) const {
    json::Value m = {{"version", version},
                     {"notes", "Faster"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server_.url("/vumo.tar.gz")}, {"signature", signature}}}}}};
    return json::write(m);
  }

  Updater updater(const std::string& public_key) {
    return Updater({.endpoints = {server_.url("/latest.json")},
                    .public_key = public_key,
                    .current_version = "1.0.0",
                    .target = "linux-x86_64",
                    .install_dir = install_});
  }

  // What the folder beside the program holds, names and contents.
  std::map<std::string, std::string> snapshot() const {
    // Keys are paths relative to work_, so the installed program appears as "vumo/vumo". Only
    // regular files count; an empty folder left behind does not show.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      // The archive and its source folder are the fixture's own inputs. Leaving them out reduces
      // the map to the installed folder and whatever an update leaves next to it.
      if (e.is_regular_file() && !e.path().string().starts_with((work_ / "archive-src").string()) &&
          e.path() != work_ / "update.tar.gz") {
        files[fs::relative(e.path(), work_).string()] = read_all(e.path());
      }
    }
    return files;
  }

  fs::path work_, install_;
  // archive_ is the good archive and served_archive_ the bytes the server hands out; they are
  // separate so that a test can sign one and serve another.
  std::string archive_, served_archive_, manifest_;
  // Declared after the strings its handlers read, so it is destroyed before them.
  testing::LoopbackServer server_;
  KeyPair key_;
};

TEST_F(UpdaterTest, CorrectlySignedArchiveReplacesTheInstalledProgram) {
  manifest_ = manifest("1.1.0", key_.sign(archive_));
  served_archive_ = archive_;
  Updater u = updater(key_.public_key());
  auto offer = u.check();
  // The outer value says whether the check worked, the inner one whether there is an update. Both
  // are asserted because the lines below dereference them.
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "1.1.0");
  EXPECT_EQ((*offer)->notes, "Faster");

  // Stays empty unless a Started event brings a length, and an empty optional never equals a
  // number, so the comparison below needs both the event and the right size.
  std::optional<std::uint64_t> started;
  std::uint64_t received = 0;
  bool finished = false;
  auto done = u.download_and_install(**offer, [&](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::Started) started = e.content_length;
    // Each event carries the length of its own chunk, not a running total, so the sum has to reach
    // the archive's size.
    if (e.kind == DownloadEvent::Kind::Progress) received += e.chunk_length;
    if (e.kind == DownloadEvent::Kind::Finished) finished = true;
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(started, archive_.size());
  EXPECT_EQ(received, archive_.size());
  EXPECT_TRUE(finished);
  EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"vumo/vumo", "new program"},
                                                            {"vumo/lib/libtranscribe.so", "new library"}}))
      << "the new folder is in place and nothing is left beside it";
}

// The manifest is well formed in every case and names a newer version, so check must still make
// the offer and the refusal has to come from download_and_install.
TEST_F(UpdaterTest, WronglySignedOrBrokenArchiveChangesNothing) {
  KeyPair other;
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
  };
  // The server sends this half as a complete response with a matching length, so the transfer
  // itself succeeds and the damage has to be found in the bytes.
  const std::string cut = archive_.substr(0, archive_.size() / 2);
  for (const Case& c : {Case{"signed by another key", other.sign(archive_), archive_},
                        Case{"archive altered after signing", key_.sign(archive_), archive_ + "x"},
                        Case{"download cut short", key_.sign(archive_), cut},
                        Case{"signature not base64", "not a signature", archive_}}) {
    SCOPED_TRACE(c.name);
    manifest_ = manifest("1.1.0", c.signature);
    served_archive_ = c.served;
    // Taken anew for each case, so a stray file is charged to the case that left it.
    const auto before = snapshot();
    Updater u = updater(key_.public_key());
    auto offer = u.check();
    ASSERT_TRUE(offer && *offer);
    auto done = u.download_and_install(**offer, [](const DownloadEvent&) {});
    EXPECT_FALSE(done);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerVersionsAndNeedsAnEndpoint) {
  manifest_ = manifest("1.0.0", key_.sign(archive_));
  auto same = updater(key_.public_key()).check();
  ASSERT_TRUE(same);
  // An equal version is a successful check with an empty offer, unlike the missing endpoint below,
  // which is an error.
  EXPECT_FALSE(*same);

  Updater unconfigured({.endpoints = {}, .public_key = key_.public_key(), .current_version = "1.0.0",
                        .target = "linux-x86_64", .install_dir = install_});
  auto none = unconfigured.check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "update endpoint not configured");

  struct Order {
    const char* a;
    const char* b;
    bool newer;
  };
  // The parts compare as numbers: as text "1.10.0" would sort before "1.9.3". "1.0" has only two
  // parts and is no version here, so the answer is false although 0.9.0 looks older.
  for (const Order o : {Order{"1.10.0", "1.9.3", true}, Order{"v2.0.0", "1.99.99", true},
                        Order{"1.0.0", "1.0.0", false}, Order{"1.0.0-beta.1", "1.0.0", false},
                        Order{"1.0.0", "1.0.0-beta.1", true}, Order{"1.0", "0.9.0", false},
                        Order{"junk", "0.1.0", false}}) {
    EXPECT_EQ(version_newer(o.a, o.b), o.newer) << o.a << " vs " << o.b;
  }
}

}  // namespace
}  // namespace vumo::shell
