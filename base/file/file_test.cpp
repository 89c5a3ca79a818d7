/*
 * Tests the file layer on real files, pipes and folders, with the FileTest fixture supplying a
 * temporary folder. The helpers slurp and put go through standard streams and not through the
 * layer under test, so a fault in its reads cannot hide one in its writes. Failures come from real
 * conditions, such as a missing file, a taken name or a folder in the way, or from a writer that
 * returns an error. They are checked by operation, code, path or text.
 */
#include "base/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/file/os_error.h"
#include "tests/support/temp_dir.h"

namespace vumo::file {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sorted because directory_iterator gives no fixed order. Names that start with a dot are listed
// too, so a temporary file left behind by replace_file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask keeps the nine permission bits and the set-user-ID, set-group-ID and sticky bits.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 07777; }

// GoogleTest builds a new fixture object for each test, so `dir_` is constructed anew every time.
class FileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"vumo-file"};
  fs::path path(const std::string& name) const { return dir_.path() / name; }
};

TEST_F(FileTest, WholeWritesAndReadsOfALargeFile) {
  std::string big(1 << 20, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, zero and those
  // above 127 included: i = 37 gives 259, which is stored as 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);

  auto out = open(path("big"), OpenFor::Replace);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(write_all(out->get(), big));
  ASSERT_TRUE(out->close());
  EXPECT_EQ(slurp(path("big")), big);

  auto in = open(path("big"), OpenFor::Read);
  ASSERT_TRUE(in);
  auto length = size(in->get());
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, big.size());
  std::vector<unsigned char> back(big.size());
  ASSERT_TRUE(read_exact(in->get(), back));
  // `back` holds unsigned bytes and `big` plain char, which may be signed: without the cast, byte
  // 200 would be compared with -56.
  EXPECT_TRUE(std::equal(back.begin(), back.end(), big.begin(), [](unsigned char a, char b) {
    return a == static_cast<unsigned char>(b);
  }));
  // At the end: read_some says 0, read_exact an early end.
  unsigned char one[1];
  // A one-byte read cannot return 99, so an error cannot pass for the expected 0.
  EXPECT_EQ(read_some(in->get(), one).value_or(99), 0u);
  auto past = read_exact(in->get(), one);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().ended_early());
  EXPECT_EQ(past.error().text(), "unexpected end of file");
}

// A pipe takes at most 64 KiB at a time: 1 MiB through it forces short
// writes on one side and short reads on the other.
TEST_F(FileTest, PipeTransfersArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor reader(fds[0]), writer(fds[1]);
  std::string big(1 << 20, 'x');
  // One differing byte makes a shifted transfer visible, which a run of equal bytes would hide.
  big[12345] = 'y';
  // Writing needs its own thread: the pipe holds far less than 1 MiB, so write_all would block
  // forever if nothing read the other end meanwhile.
  std::thread feed([&] {
    EXPECT_TRUE(write_all(writer.get(), big));
    // Closing the write end gives the reader its end of file, which the last check expects.
    writer.reset();
  });
  std::string got(big.size(), '\0');
  auto read = read_exact(reader.get(), std::span(reinterpret_cast<unsigned char*>(got.data()), got.size()));
  // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  feed.join();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(got, big);
  unsigned char more[4];
  EXPECT_EQ(read_some(reader.get(), more).value_or(99), 0u);
}

TEST_F(FileTest, PositionalCallsLeaveThePositionAlone) {
  put(path("f"), "0123456789");
  auto fd = open(path("f"), OpenFor::Write);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all_at(fd->get(), std::string_view("AB"), 4));
  ASSERT_TRUE(write_all(fd->get(), std::string_view("z")));  // still at 0
  ASSERT_TRUE(resize(fd->get(), 12));
  ASSERT_TRUE(sync_data(fd->get()));
  fd->reset();
  // "0123456789" becomes "0123AB6789" by the write at 4, then "z123AB6789" by the write at the
  // unmoved position 0, and the resize to 12 adds two zero bytes. The explicit length keeps
  // std::string from stopping at the first of them.
  EXPECT_EQ(slurp(path("f")), std::string("z123AB6789\0\0", 12));

  auto in = open(path("f"), OpenFor::Read);
  ASSERT_TRUE(in);
  unsigned char two[2];
  ASSERT_TRUE(read_exact_at(in->get(), two, 4));
  EXPECT_EQ(std::string(two, two + 2), "AB");
  // The read at offset 4 left the position at 0, so this one gets the first two bytes.
  ASSERT_TRUE(read_exact(in->get(), two));
  EXPECT_EQ(std::string(two, two + 2), "z1");
  // Offset 11 of a 12-byte file leaves one byte for a buffer of two, so the read ends part-way and
  // not before its first byte.
  auto past = read_exact_at(in->get(), two, 11);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().ended_early());
}

TEST_F(FileTest, OpenReportsTheSystemErrorAndPath) {
  auto missing = open(path("none"), OpenFor::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text(), "cannot open " + path("none").string() + ": No such file or directory (os error 2)");
  // Append opens without O_CREAT, so a missing file is an error and is not created.
  EXPECT_EQ(open(path("none"), OpenFor::Append).error().code, ENOENT);

  // The returned owner closes at once, but the empty file stays and makes the second CreateNew
  // fail.
  ASSERT_TRUE(open(path("new"), OpenFor::CreateNew));
  auto again = open(path("new"), OpenFor::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);

  put(path("a"), "old");
  auto append = open(path("a"), OpenFor::Append);
  ASSERT_TRUE(append);
  ASSERT_TRUE(write_all(append->get(), std::string_view("+")));
  append->reset();
  // Opening for Replace empties the file by itself: nothing is written afterwards, yet the "old+"
  // left by the append is gone.
  auto replace = open(path("a"), OpenFor::Replace);
  ASSERT_TRUE(replace);
  replace->reset();
  EXPECT_EQ(slurp(path("a")), "");
}

// A reader given a FIFO would block in open() until a writer came; a folder
// or device is no file to read either. Each is refused at once.
TEST_F(FileTest, ReadingRefusesAnythingButARegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  // The system opens all three without waiting when asked for O_RDONLY | O_NONBLOCK, so it is the
  // type check after the open that refuses them.
  for (const fs::path& p : {path("fifo"), path("folder"), fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    auto opened = open(p, OpenFor::Read);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().not_regular());
    // CheckType carries EISDIR or EINVAL and never 0, so it cannot be taken for an early end.
    EXPECT_FALSE(opened.error().ended_early());
    EXPECT_EQ(opened.error().text(), p.string() + ": not a regular file");
    EXPECT_TRUE(read_whole_file(p).error().not_regular());
  }
  put(path("text"), "whole\ncontent");
  EXPECT_EQ(read_whole_file(path("text")).value(), "whole\ncontent");
  EXPECT_EQ(read_whole_file(path("none")).error().code, ENOENT);
}

TEST_F(FileTest, DescriptorOwnership) {
  auto fd = open(path("x"), OpenFor::Replace);
  ASSERT_TRUE(fd);
  FileDescriptor moved = std::move(*fd);
  // The move empties the FileDescriptor inside `fd`, but the std::expected still holds a value, so
  // the test has to look at *fd.
  EXPECT_FALSE(*fd);
  ASSERT_TRUE(moved);
  // release() gives the number away without closing it, so `again` can take over the same open
  // file below.
  const int raw = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_TRUE(moved.close());  // empty: nothing to close
  FileDescriptor again(raw);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(again);
  // A closed number is gone: writing to it fails with EBADF.
  auto write = write_all(raw, std::string_view("x"));
  // This relies on nothing having been opened since the close, as the system may hand out the same
  // number again.
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, EBADF);
}

TEST_F(FileTest, LockIsExclusivePerOpenFile) {
  auto first = open(path("lock"), OpenFor::Replace);
  auto second = open(path("lock"), OpenFor::Replace);
  ASSERT_TRUE(first && second);
  // Each value_or in this test falls back to the opposite of the expected answer, so an error
  // fails the check.
  EXPECT_EQ(try_lock_exclusive(first->get()).value_or(false), true);
  EXPECT_EQ(try_lock_exclusive(second->get()).value_or(true), false);
  // This closes the only descriptor of the first open, which ends its lock.
  first->reset();
  EXPECT_EQ(try_lock_exclusive(second->get()).value_or(false), true);
}

TEST_F(FileTest, RemoveFileNeverRemovesAFolder) {
  put(path("f"), "x");
  EXPECT_EQ(remove_file(path("f")).value_or(false), true);
  EXPECT_EQ(remove_file(path("f")).value_or(true), false);
  fs::create_directory(path("d"));
  auto folder = remove_file(path("d"));
  ASSERT_FALSE(folder);
  // Only the operation is checked, because the errno for unlinking a folder differs between
  // systems: EISDIR on Linux, EPERM in POSIX.
  EXPECT_EQ(folder.error().operation, Operation::Remove);
  EXPECT_TRUE(fs::is_directory(path("d")));
}

TEST_F(FileTest, KeepAsideMovesAFileUnderAFreeTimedNameAndNeverReplacesOne) {
  // One fixed time gives all the calls below the same stamp, so the second "db" meets a taken name
  // and gets -1, and the later copy gets -2.
  const auto noon = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours(12);
  put(path("db"), "first");
  auto kept = keep_aside(path("db"), noon);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->filename(), "db.20250304T120000Z.corrupt");
  EXPECT_FALSE(fs::exists(path("db")));
  put(path("db"), "second");
  auto again = keep_aside(path("db"), noon);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->filename(), "db.20250304T120000Z-1.corrupt");
  EXPECT_EQ(slurp(*kept), "first");
  EXPECT_EQ(slurp(*again), "second");
  fs::create_directory(path("folder"));
  auto folder = keep_aside(path("folder"), noon);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_directory(*folder));
  auto missing = keep_aside(path("none"), noon);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // A copy leaves the file where it is and takes the next free name.
  put(path("db"), "third");
  auto copy = keep_copy(path("db"), noon);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(copy->filename(), "db.20250304T120000Z-2.corrupt");
  EXPECT_EQ(slurp(*copy), "third");
  EXPECT_EQ(slurp(path("db")), "third");
  // The mode is the 0600 that keep_copy asks for, not the mode of the file it copied.
  EXPECT_EQ(fs::status(*copy).permissions(), fs::perms(0600));
  EXPECT_EQ(keep_copy(path("none"), noon).error().code, ENOENT);
}

TEST_F(FileTest, PrivateFoldersGetMode0700AndExistingOnesKeepTheirs) {
  fs::create_directory(path("open"));
  // Set explicitly, because the mode that create_directory gives depends on the umask.
  fs::permissions(path("open"), fs::perms(0755));
  ASSERT_TRUE(create_private_folders(path("open") / "a" / "b"));
  EXPECT_EQ(mode_of(path("open")), 0755u);
  EXPECT_EQ(mode_of(path("open") / "a"), 0700u);
  EXPECT_EQ(mode_of(path("open") / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_folders(path("open") / "a" / "b"));  // already there

  // A file in the way: the error names the level that cannot be a folder.
  put(path("file"), "x");
  // For "file/sub" the recursion reaches "file" first, where mkdir reports EEXIST and the folder
  // check then fails, so both cases give the same path and code.
  for (const fs::path& wanted : {path("file"), path("file") / "sub"}) {
    auto blocked = create_private_folders(wanted);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().operation, Operation::CreateFolder);
    EXPECT_EQ(blocked.error().path, path("file"));
    EXPECT_EQ(blocked.error().code, ENOTDIR);
  }
}

TEST_F(FileTest, ReplaceFileWritesWithTheExactModeAndLeavesNoTemporary) {
  // The temporary file starts with mode 0600, so 0640 and 0644 show that the mode is set
  // afterwards and that no umask cuts it down.
  for (unsigned mode : {0600u, 0640u, 0644u}) {
    SCOPED_TRACE(mode);
    put(path("settings.json"), "old");
    ASSERT_TRUE(replace_file(path("settings.json"), std::string_view("new content"), mode));
    EXPECT_EQ(slurp(path("settings.json")), "new content");
    EXPECT_EQ(mode_of(path("settings.json")), mode);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
  }
  // A new file too.
  ASSERT_TRUE(replace_file(path("fresh"), std::string_view(""), 0600));
  EXPECT_EQ(slurp(path("fresh")), "");
}

TEST_F(FileTest, ReplaceFileSeesTheWholeTemporaryBeforeTheRename) {
  put(path("store.json"), "old");
  std::string seen_temp, seen_target;
  fs::path temp;
  // The callback runs while both files exist, so it records the content of each: "new" in the
  // temporary file and still "old" in the target.
  ASSERT_TRUE(replace_file(path("store.json"), std::string_view("new"), 0600, [&](const fs::path& t) {
    temp = t;
    seen_temp = slurp(t);
    seen_target = slurp(path("store.json"));
  }));
  EXPECT_EQ(temp.parent_path(), dir_.path());
  EXPECT_TRUE(temp.filename().string().starts_with(".store.json.tmp-")) << temp;
  EXPECT_EQ(seen_temp, "new");
  EXPECT_EQ(seen_target, "old");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FileTest, FailedReplacementKeepsTheOldFileAndRemovesTheTemporary) {
  put(path("model.gguf"), "old");
  // A writer that fails part-way, after writing some bytes.
  auto failed = replace_file(
      path("model.gguf"),
      [](int fd) -> std::expected<void, Error> {
        // These bytes do reach the temporary file, so a target that still reads "old" shows that
        // the writer was not given the target itself.
        if (auto r = write_all(fd, std::string_view("half")); !r) return r;
        return std::unexpected(Error{Operation::Write, ENOSPC, {}});
      },
      0644);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOSPC);
  // The writer's error has an empty path, which replace_file fills with the target.
  EXPECT_EQ(failed.error().path, path("model.gguf"));
  EXPECT_EQ(failed.error().text(),
            "cannot write " + path("model.gguf").string() + ": " + os_error_text(ENOSPC));
  EXPECT_EQ(slurp(path("model.gguf")), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"model.gguf"});

  // A rename that cannot happen (a folder has the name): the folder stays
  // and the temporary goes.
  fs::create_directories(path("taken") / "inside");
  // Here the temporary file is written in full and only the last step fails, as rename does not
  // put a file over a folder.
  auto blocked = replace_file(path("taken"), std::string_view("x"), 0600);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().operation, Operation::Rename);
  EXPECT_TRUE(fs::is_directory(path("taken") / "inside"));
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"model.gguf", "taken"}));

  // No folder: the temporary cannot be made.
  auto no_folder = replace_file(path("missing") / "f", std::string_view("x"), 0600);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().operation, Operation::CreateTemporary);
  EXPECT_EQ(no_folder.error().code, ENOENT);
  // CreateTemporary reports the folder, not the target, since that is where the file could not be
  // made.
  EXPECT_EQ(no_folder.error().path, path("missing"));
}

TEST(OsErrorText, NamesTheSystemMessageAndNumber) {
  // ENOENT is 2 and EACCES is 13 on Linux, so the expected numbers depend on the platform.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace vumo::file
