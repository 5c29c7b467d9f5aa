/*
 * Exercises the repository access layer at two levels. Glob matching, error texts and single
 * visitors are driven directly with made-up paths and entries, while the fixture-based tests push
 * real commits with git and read them back over TCP from a fake storage server. Visitors wrap one
 * another, so an entry travels from the outermost one inward, and the recorder at the end shows
 * what got through. The shared-poll tests on the fixture count the calls that reached the server,
 * which is how they tell a reused answer from a new read.
 */
#include "agent-server/internal/tavrin/tavrin.h"

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-server/internal/tavrin/glob.h"
#include "agent-server/internal/tavrin/shared_poll.h"
#include "agent-server/internal/tavrin/visitors.h"
#include "base/threads_for_test.h"
#include "pillar/rpc/status.h"
#include "repository-tools/client/pool.h"
#include "tests/support/fake_storage.h"
#include "tests/support/git_repo.h"
#include "tests/support/temp_dir.h"

namespace agent_server::tavrin {
namespace {

TEST(GlobMatch, Syntax) {
  struct Case {
    std::string glob;
    std::string path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"manifests/*.yaml", "manifests/a.yaml", true},
      {"manifests/*.yaml", "manifests/sub/a.yaml", false},
      {"*.yaml", "a.yaml", true},
      {"*.yaml", "dir/a.yaml", false},
      {"manifests/**/*.yaml", "manifests/a.yaml", true},
      {"manifests/**/*.yaml", "manifests/x/y/a.yaml", true},
      {"manifests/**/*.yaml", "other/a.yaml", false},
      {"**", "any/depth/file", true},
      {"**/a.yaml", "a.yaml", true},
      {"**/a.yaml", "x/a.yaml", true},
      {"a**b/c", "axyb/c", true},
      {"a**b/c", "ax/yb/c", false},
      {"file?.yaml", "file1.yaml", true},
      {"file?.yaml", "file/.yaml", false},
      {"[ab].yaml", "a.yaml", true},
      {"[ab].yaml", "c.yaml", false},
      {"[a-c].yaml", "b.yaml", true},
      {"[^a-c].yaml", "b.yaml", false},
      {"[^a-c].yaml", "d.yaml", true},
      {"[\\]].yaml", "].yaml", true},
      {"{a,b}/x.yaml", "b/x.yaml", true},
      {"{a,b}/x.yaml", "c/x.yaml", false},
      {"{a/b,c}/x.yaml", "a/b/x.yaml", true},
      {"d/{x,{y,z}}.yaml", "d/z.yaml", true},
      {"{**/,}x.yaml", "p/q/x.yaml", true},
      {"\\*.yaml", "*.yaml", true},
      {"\\*.yaml", "a.yaml", false},
      {"apps/.x.yaml", "apps/.x.yaml", true},
  };
  for (const Case& c : cases) {
    auto m = GlobMatch(c.glob, c.path);
    // A malformed pattern is an error, distinct from a plain mismatch, so the result must be
    // checked before it is dereferenced.
    ASSERT_TRUE(m.has_value()) << c.glob << ": " << m.error().Text();
    EXPECT_EQ(*m, c.match) << c.glob << " against " << c.path;
  }
  // A malformed pattern is reported even where its readable part already fits the path: `a}` and
  // the trailing backslash both begin with the `a` being matched. In `{[a,b}` the class is never
  // closed, so the pattern is bad although a closing brace is there.
  for (std::string bad : {"[ab", "{a,b", "a\\", "a}", "{[a,b}"}) {
    auto m = GlobMatch(bad, "a");
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(base::Is(m.error(), ErrBadPattern)) << bad;
  }
}

// A leading dot counts only in a component that has another one after it. The last component is
// the file name, so `manifests/.a.yaml` is not hidden while `manifests/.hidden/a.yaml` is.
TEST(IsHiddenDir, OnlyDirectoriesCount) {
  EXPECT_TRUE(IsHiddenDir("manifests/.hidden/a.yaml"));
  EXPECT_TRUE(IsHiddenDir(".varnel/agents/a/config.yaml"));
  EXPECT_FALSE(IsHiddenDir("manifests/.a.yaml"));
  EXPECT_FALSE(IsHiddenDir(".top.yaml"));
  EXPECT_FALSE(IsHiddenDir("deploy/.env.yaml"));
}

TEST(Error, TextAndCode) {
  // The text is built from the code's name, the call name, a fixed phrase, the path and the cause,
  // joined by colons.
  base::Error err = NewRpcError(base::Error("boom"), "TreeEntry", "a/b.yaml");
  EXPECT_EQ(err.Text(), "RpcError: TreeEntry: RPC failed: a/b.yaml: boom");
  // Wrapping adds context on the outside, and the code is still found by looking through the chain
  // of causes.
  EXPECT_EQ(ErrorCodeFromError(base::Wrap(err, "fetch")), ErrorCode::RpcError);
  EXPECT_EQ(NewNotFoundError("InfoRefsUploadPack", "default branch").Text(),
            "FileNotFound: InfoRefsUploadPack: file/directory/ref not found: default branch");
  // An empty call name and an empty path drop out together with their separators, leaving no
  // doubled colon.
  EXPECT_EQ(NewProtocolError(base::Error("x"), "failed to parse reference discovery", "", "").Text(),
            "ProtocolError: failed to parse reference discovery: x");
  EXPECT_EQ(ErrorCodeFromError(base::Error("plain")), ErrorCode::UnknownError);
  // A number outside the enumeration still gives a readable text instead of an empty or misleading
  // name.
  EXPECT_EQ(ErrorCodeString(static_cast<ErrorCode>(9)), "invalid ErrorCode: 9");
}

// Records what reaches the end of a chain, answering every entry with a fixed limit.
class RecordingVisitor final : public FetchVisitor {
 public:
  // `limit` comes back as `MaxSize` for each entry, which lets a test see how an outer visitor
  // lowers it.
  explicit RecordingVisitor(int64_t limit) : limit_(limit) {}
  base::Result<FetchDecision> Entry(const ::tavrin::TreeEntry& entry) override {
    entries.push_back(entry.path());
    return FetchDecision{.Fetch = true, .MaxSize = limit_};
  }
  void EntryDone(const ::tavrin::TreeEntry& entry, const std::optional<base::Error>& err) override {
    done.push_back(entry.path() + (err ? " failed" : " ok"));
  }
  // Answering false lets the stream go on: the 300000-byte file in the chain test arrives over
  // several calls, each answered this way.
  base::Result<bool> StreamChunk(std::string_view path, std::string_view data) override {
    // Sizes are kept per call, so an empty chunk still leaves a trace here, and the line below
    // creates an empty `contents` entry for it.
    chunks.emplace_back(std::string(path), data.size());
    contents[std::string(path)] += data;
    return false;
  }

  std::vector<std::string> entries;
  std::vector<std::string> done;
  std::vector<std::pair<std::string, size_t>> chunks;
  std::map<std::string, std::string> contents;

 private:
  int64_t limit_;
};

::tavrin::TreeEntry Blob(std::string path) {
  ::tavrin::TreeEntry e;
  e.set_path(std::move(path));
  e.set_type(::tavrin::TreeEntry::BLOB);
  return e;
}

// 300000 bytes at a maximum of 131072 give two full chunks, 262144 bytes, and a rest of 37856. An
// empty chunk must still be passed on once, or an empty file would never be seen by the visitors
// behind.
TEST(Visitors, ChunkingSplitsAtTheMaximum) {
  RecordingVisitor end(0);
  ChunkingFetchVisitor chunking(end, 131072);
  ASSERT_TRUE(chunking.StreamChunk("a", std::string(300000, 'x')).has_value());
  ASSERT_TRUE(chunking.StreamChunk("b", "").has_value());
  std::vector<std::pair<std::string, size_t>> want = {{"a", 131072}, {"a", 131072}, {"a", 37856}, {"b", 0}};
  EXPECT_EQ(end.chunks, want);
}

// The inner visitor would allow 1000 bytes per file but the whole walk has 100, so the smaller
// number wins for `a`. Once those 100 bytes have streamed nothing remains, and `b` is offered a
// maximum of 0.
TEST(Visitors, TotalBudgetCapsEachFileAndRefusesBytesBeyondIt) {
  RecordingVisitor end(1000);
  TotalSizeLimitingFetchVisitor total(end, 100);
  auto first = total.Entry(Blob("a"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->MaxSize, 100);
  ASSERT_TRUE(total.StreamChunk("a", std::string(100, 'x')).has_value());
  auto second = total.Entry(Blob("b"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->MaxSize, 0);
  // A spent budget is the user's to fix (fewer or smaller files), not an outage: it names the limit.
  auto over = total.StreamChunk("b", "y");
  // One byte past the budget is enough for the refusal, and the error carries the configured total
  // of 100, not what was left of it.
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "maximum total size of files limit reached: 100");
  ASSERT_NE(over.error().As<MaxTotalFileSizeError>(), nullptr);
  EXPECT_EQ(over.error().As<MaxTotalFileSizeError>()->MaxTotalFileSize, 100);
}

// The counter sits outside the glob filter, so it sees files that the filter then turns down. With
// a limit of 3, `f0` to `f2` pass the counter and `f3` fails, although not one of them matched or
// reached the end.
TEST(Visitors, CountLimitCountsEveryListedFileBeforeFiltering) {
  RecordingVisitor end(10);
  GlobFilteringFetchVisitor glob(end, "nothing/*.yaml");
  EntryCountLimitingFetchVisitor count(glob, 3);
  for (int i = 0; i < 3; ++i) {
    auto d = count.Entry(Blob("f" + std::to_string(i)));
    ASSERT_TRUE(d.has_value());
    // Being filtered out is an ordinary answer with `Fetch` unset, not an error; an error would
    // end the walk.
    EXPECT_FALSE(d->Fetch);
  }
  auto fourth = count.Entry(Blob("f3"));
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().Text(), "maximum number of files limit reached: 3");
  ASSERT_NE(fourth.error().As<MaxNumberOfFilesError>(), nullptr);
  EXPECT_TRUE(end.entries.empty());
}

// The detector keeps the paths it has seen between calls, so one instance covers as many walks as
// it is used for.
TEST(Visitors, DuplicatesAndBadGlobsAreRefused) {
  RecordingVisitor end(10);
  DuplicatePathDetectingVisitor dup(end);
  ASSERT_TRUE(dup.Entry(Blob("a/b.yaml")).has_value());
  auto again = dup.Entry(Blob("a/b.yaml"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "path visited more than once: a/b.yaml");
  ASSERT_NE(again.error().As<DuplicatePathFoundError>(), nullptr);

  // The constructor has no way to report a bad glob, so the fault comes out at the first entry.
  // The typed error keeps `ErrBadPattern` as its cause, which lets callers test for either.
  GlobFilteringFetchVisitor glob(end, "[oops");
  auto bad = glob.Entry(Blob("a"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "glob [oops match failed: syntax error in pattern");
  EXPECT_TRUE(base::Is(bad.error(), ErrBadPattern));
  ASSERT_NE(bad.error().As<GlobMatchFailedError>(), nullptr);
}

// A storage server over real repositories, and the repository access layer dialling it.
class RepositoryTest : public ::testing::Test {
 protected:
  // The bare repository lies at `storage/project.git` and the server's root is `storage`, which is
  // why `project.git` alone is the relative path set below. The server has to be serving before
  // its address is copied into `info_`.
  RepositoryTest()
      : repo_(tmp_.Join("storage/project.git"), tmp_.Join("work")),
        storage_({.token = "storage-token", .storage_root = tmp_.Join("storage")}),
        client_pool_(NewClientPool(conns_)),
        pool_(*client_pool_) {
    storage_.ServeTcp();
    info_ = {.Address = storage_.address(), .Token = "storage-token", .Features = {}};
    repository_.set_storage_name("default");
    repository_.set_relative_path("project.git");
  }

  std::unique_ptr<PollerInterface> NewPoller() {
    auto p = pool_.Poller(ctx_, info_);
    // An `EXPECT` is used because gtest's `ASSERT` macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  std::unique_ptr<PathFetcherInterface> NewFetcher() {
    auto f = pool_.PathFetcher(ctx_, info_);
    EXPECT_TRUE(f.has_value());
    return std::move(*f);
  }

  // The order of these members matters, since they are built from top to bottom and destroyed in
  // reverse. `repo_` and `storage_` take paths from `tmp_`, `client_pool_` refers to `conns_`, and
  // `pool_` keeps a reference to what `client_pool_` owns, so each must come after what it uses.
  testsupport::TempDir tmp_;
  testsupport::GitRepo repo_;
  testsupport::FakeStorageServer storage_;
  repository_tools::client::Pool conns_;
  std::unique_ptr<ClientPool> client_pool_;
  Pool pool_;
  api::TavrinInfo info_;
  ::tavrin::Repository repository_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RepositoryTest, PollFollowsTheDefaultBranchAndNamedReferences) {
  repo_.Write("a.txt", "one");
  std::string first = repo_.CommitAndPush("one");
  // The tag is made between the two commits, so it stays on the first one while the default branch
  // moves on to the second.
  repo_.Git({"tag", "release"});
  repo_.Git({"push", "-q", "origin", "release"});
  repo_.Write("a.txt", "two");
  std::string second = repo_.CommitAndPush("two");

  auto poller = NewPoller();
  // An empty commit id means nothing was processed yet, so whatever head is found counts as an
  // update. An empty reference name selects the default branch.
  auto info = poller->Poll(ctx_, repository_, "", "");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_TRUE(info->UpdateAvailable);
  EXPECT_EQ(info->CommitId, second);

  auto same = poller->Poll(ctx_, repository_, second, "");
  ASSERT_TRUE(same.has_value());
  // The head's commit id is filled in even when there is no update.
  EXPECT_FALSE(same->UpdateAvailable);
  EXPECT_EQ(same->CommitId, second);

  auto tag = poller->Poll(ctx_, repository_, "", "release");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->CommitId, first);

  auto missing = poller->Poll(ctx_, repository_, "", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorCodeFromError(missing.error()), ErrorCode::NotFound);
  // The error's `Path` carries the name of the reference that was asked for, here not a file path.
  EXPECT_EQ(missing.error().As<Error>()->Path, "nope");
}

TEST_F(RepositoryTest, PollWithoutDefaultBranchOrRepository) {
  // A repository whose only branch is neither HEAD's nor master.
  repo_.Git({"checkout", "-q", "-b", "other"});
  repo_.Write("a", "a");
  repo_.Git({"add", "-A"});
  repo_.Git({"commit", "-q", "-m", "x"});
  repo_.Git({"push", "-q", "origin", "other"});
  // The repository exists and has a branch, so the read itself succeeds; what fails is choosing a
  // head when no name was given.
  auto none = NewPoller()->Poll(ctx_, repository_, "", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "FileNotFound: InfoRefsUploadPack: file/directory/ref not found: default branch");

  ::tavrin::Repository gone = repository_;
  gone.set_relative_path("gone.git");
  auto failed = NewPoller()->Poll(ctx_, gone, "", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrorCodeFromError(failed.error()), ErrorCode::RpcError);
  // The name ends in `.Recv` because the failure shows when the answer is read, not when the call
  // is begun.
  EXPECT_EQ(failed.error().As<Error>()->RpcName, "InfoRefsUploadPack.Recv");
}

TEST_F(RepositoryTest, FetchFileErrorsAreTyped) {
  repo_.Write("dir/file.yaml", "content: 1\n");
  std::string commit = repo_.CommitAndPush("files");
  auto fetcher = NewFetcher();

  auto ok = fetcher->FetchFile(ctx_, repository_, commit, "dir/file.yaml", 100);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "content: 1\n");

  struct Case {
    std::string path;
    int64_t limit;
    ErrorCode code;
    std::string rpc;
  };
  // The first two cases fail on receiving and carry the `.Recv` suffix. In the third the file
  // exists, but its 11 bytes exceed the limit of 5, and the error names the call without the
  // suffix.
  for (const Case& c : std::vector<Case>{{"dir", 100, ErrorCode::UnexpectedTreeEntryType, "TreeEntry.Recv"},
                                         {"missing.yaml", 100, ErrorCode::NotFound, "TreeEntry.Recv"},
                                         {"dir/file.yaml", 5, ErrorCode::FileTooBig, "TreeEntry"}}) {
    auto r = fetcher->FetchFile(ctx_, repository_, commit, c.path, c.limit);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(ErrorCodeFromError(r.error()), c.code) << r.error().Text();
    EXPECT_EQ(r.error().As<Error>()->RpcName, c.rpc) << r.error().Text();
    EXPECT_EQ(r.error().As<Error>()->Path, c.path);
  }
}

TEST_F(RepositoryTest, VisitStreamsSelectedFilesThroughTheChain) {
  std::string big(300000, 'b');
  repo_.Write("manifests/a.yaml", "a");
  repo_.Write("manifests/big.yaml", big);
  repo_.Write("manifests/.hidden/h.yaml", "h");
  repo_.Write("manifests/.dot.yaml", "dot");
  repo_.Write("manifests/sub/deep.yaml", "deep");
  repo_.Write("other.txt", "o");
  std::string commit = repo_.CommitAndPush("manifests");
  auto fetcher = NewFetcher();

  // The chain is built from its end outward because each visitor refers to the one declared before
  // it. An entry therefore meets them in the opposite order: count, glob, hidden directories,
  // duplicates, total size, chunking, recorder.
  RecordingVisitor end(1 << 20);
  ChunkingFetchVisitor chunking(end, 131072);
  TotalSizeLimitingFetchVisitor total(chunking, 1 << 20);
  DuplicatePathDetectingVisitor dup(total);
  HiddenDirFilteringFetchVisitor hidden(dup);
  GlobFilteringFetchVisitor glob(hidden, "manifests/**/*.yaml");
  EntryCountLimitingFetchVisitor count(glob, 100);
  // The walk starts at `manifests`, so `other.txt` is never listed and does not count among the
  // files visited.
  auto r = fetcher->Visit(ctx_, repository_, commit, "manifests", true, count);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::map<std::string, std::string> want = {{"manifests/.dot.yaml", "dot"},
                                             {"manifests/a.yaml", "a"},
                                             {"manifests/big.yaml", big},
                                             {"manifests/sub/deep.yaml", "deep"}};
  EXPECT_EQ(end.contents, want);
  // Five files lie under `manifests`, and the one inside `.hidden` is held back, which leaves four
  // sent. `.dot.yaml` goes through because only its file name has the dot.
  EXPECT_EQ(count.FilesVisited, 5u);
  EXPECT_EQ(count.FilesSent, 4u);
  for (const auto& [path, size] : end.chunks) EXPECT_LE(size, 131072u) << path;

  // The same chain again: every file was already taken.
  glob.Glob = "manifests/a.yaml";
  // Without recursion, and with the glob narrowed to one name, just `a.yaml` gets as far as the
  // duplicate check. The detector still remembers it from the first walk, and its error comes back
  // from `Visit` with the text unchanged.
  auto twice = fetcher->Visit(ctx_, repository_, commit, "manifests", false, count);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "path visited more than once: manifests/a.yaml");
}


// Advertisement reads the storage service received.
size_t InfoRefsCalls(const testsupport::FakeStorageServer& storage) {
  size_t n = 0;
  // The comparison adds 1 for a matching call and 0 for another.
  for (const auto& call : storage.Calls()) n += call.method == "/tavrin.SmartHTTPService/InfoRefsUploadPack";
  return n;
}

TEST_F(RepositoryTest, SharedPollsReadEachReferenceOncePerPeriod) {
  repo_.Write("a.txt", "one");
  std::string first = repo_.CommitAndPush("one");
  repo_.Git({"tag", "release"});
  repo_.Git({"push", "-q", "origin", "release"});
  base::FakeClock clock;
  SharedPolls polls(std::chrono::seconds(20), clock);
  auto poller = NewPoller();

  auto fresh = polls.Poll(ctx_, info_, *poller, repository_, "", "");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_TRUE(fresh->Info.UpdateAvailable);
  EXPECT_EQ(fresh->Info.CommitId, first);
  // The fake clock moves only when advanced, so the end of the period can be compared exactly.
  EXPECT_EQ(fresh->FreshUntil, clock.Now() + std::chrono::seconds(20));
  // Back just after the read stops being used.
  EXPECT_GT(polls.NextPollDelay(fresh->FreshUntil), std::chrono::seconds(20));
  // The spread is 2% of the period, 0.4 seconds here, so the delay stays well below 21 seconds.
  EXPECT_LT(polls.NextPollDelay(fresh->FreshUntil), std::chrono::seconds(21));
  EXPECT_EQ(InfoRefsCalls(storage_), 1u);

  // Another watcher within the period: the same read, compared with its own commit.
  auto up_to_date = polls.Poll(ctx_, info_, *poller, repository_, first, "");
  ASSERT_TRUE(up_to_date.has_value());
  EXPECT_FALSE(up_to_date->Info.UpdateAvailable);
  EXPECT_EQ(up_to_date->Info.CommitId, first);
  // Reusing a read does not prolong it; otherwise steady polling would keep an old answer alive
  // for ever.
  EXPECT_EQ(up_to_date->FreshUntil, fresh->FreshUntil);
  EXPECT_EQ(InfoRefsCalls(storage_), 1u);

  // A push shows once the period of the last read is over.
  repo_.Write("a.txt", "two");
  std::string second = repo_.CommitAndPush("two");
  // At 19 seconds the old commit is still served although the push is done; two more seconds bring
  // it to 21, past the 20-second period, and the next poll reads again.
  clock.Advance(std::chrono::seconds(19));
  auto still = polls.Poll(ctx_, info_, *poller, repository_, first, "");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Info.CommitId, first);
  clock.Advance(std::chrono::seconds(2));
  auto moved = polls.Poll(ctx_, info_, *poller, repository_, first, "");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->Info.UpdateAvailable);
  EXPECT_EQ(moved->Info.CommitId, second);
  EXPECT_EQ(InfoRefsCalls(storage_), 2u);

  // Another reference, or another repository, is a read of its own.
  auto tag = polls.Poll(ctx_, info_, *poller, repository_, "", "release");
  ASSERT_TRUE(tag.has_value());
  // The tag was put on the first commit and did not move with the later push.
  EXPECT_EQ(tag->Info.CommitId, first);
  EXPECT_EQ(InfoRefsCalls(storage_), 3u);
  ::tavrin::Repository gone = repository_;
  gone.set_relative_path("gone.git");
  auto failed = polls.Poll(ctx_, info_, *poller, gone, "", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrorCodeFromError(failed.error()), ErrorCode::RpcError);
  EXPECT_EQ(InfoRefsCalls(storage_), 4u);

  // A failure is shared only for its own, shorter time.
  auto failed_again = polls.Poll(ctx_, info_, *poller, gone, "", "");
  ASSERT_FALSE(failed_again.has_value());
  EXPECT_EQ(failed_again.error().Text(), failed.error().Text());
  EXPECT_EQ(InfoRefsCalls(storage_), 4u);
  // Two seconds are enough to outlast a failure, whereas a successful read would still be in use
  // for another 18.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(polls.Poll(ctx_, info_, *poller, gone, "", "").has_value());
  EXPECT_EQ(InfoRefsCalls(storage_), 5u);

  // Entries of references nobody polls any more go once their period is over.
  EXPECT_EQ(polls.EntriesForTest(), 3u);
  clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(polls.Poll(ctx_, info_, *poller, repository_, second, "").has_value());
  EXPECT_EQ(polls.EntriesForTest(), 1u);
}

TEST(SharedPollsTest, StreamsServedFromOneReadComeBackSpreadOverAMomentPastIt) {
  struct Case {
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds spread;
  };
  // 2% of the period, and never more than a second.
  for (const Case& c : {Case{std::chrono::seconds(10), std::chrono::milliseconds(200)},
                        Case{std::chrono::hours(1), std::chrono::seconds(1)}}) {
    base::FakeClock clock;
    // A fixed seed keeps the delays the same from run to run, so the statistical checks below
    // cannot fail by chance.
    tool::mathz::Rand rand(7);
    SharedPolls polls(c.period, clock, rand);
    const base::SteadyTime fresh_until = clock.Now() + c.period;
    std::set<std::chrono::nanoseconds> delays;
    for (int i = 0; i < 200; ++i) {
      // For the 10-second period the spread is 200 milliseconds, so delays lie above 10 and at
      // most 10.201 seconds. For an hour 2% would be 72 seconds, and the cap cuts that to one.
      // Each delay must exceed the period, or a stream would wake while the old read is still
      // served.
      std::chrono::nanoseconds d = polls.NextPollDelay(fresh_until);
      EXPECT_GT(d, c.period);
      EXPECT_LE(d, c.period + c.spread + std::chrono::milliseconds(1));
      delays.insert(d);
    }
    // Not one instant: the wake-ups cover most of the spread.
    EXPECT_GT(delays.size(), 150u);
    EXPECT_GT(*delays.rbegin() - *delays.begin(), c.spread / 2);
  }
}

// A poller whose first read is held until its caller's context ends.
class HoldFirstRead final : public PollerInterface {
 public:
  explicit HoldFirstRead(std::unique_ptr<PollerInterface> poller) : poller_(std::move(poller)) {}

  base::Result<PollInfo> Poll(const base::Context& ctx, const ::tavrin::Repository& repo,
                              std::string_view last_processed_commit_id, std::string_view ref_name) override {
    // The exchange lets exactly one caller through to the wait, even with several threads; later
    // ones go straight to the real poller. It also guards the promise below, which may be set only
    // once.
    if (held_.exchange(true)) return poller_->Poll(ctx, repo, last_processed_commit_id, ref_name);
    first_read_started.set_value();
    base::Mutex mu;
    base::CondVar done;
    auto wake = ctx.OnDone([&] {
      base::MutexLock lock(&mu);
      done.SignalAll();
    });
    base::MutexLock lock(&mu);
    // The predicate asks the context itself, so a cancellation that comes before the wait begins
    // is not missed.
    done.Wait(lock, [&] { return ctx.Done(); });
    // The held read fails with the context's own error and never reaches the storage server, so it
    // adds nothing to the count of calls.
    return base::Fail(*ctx.Err());
  }

  std::promise<void> first_read_started;

 private:
  std::unique_ptr<PollerInterface> poller_;
  std::atomic<bool> held_ = false;
};

TEST_F(RepositoryTest, SharedPollOfAWatcherThatGoesAwayLeavesTheOthers) {
  repo_.Write("a.txt", "one");
  std::string commit = repo_.CommitAndPush("one");
  HoldFirstRead held(NewPoller());
  SharedPolls polls(std::chrono::seconds(20));

  auto [leaving_ctx, leave] = base::WithCancel(ctx_);
  auto leaving = base::AsyncForTest([&] { return polls.Poll(leaving_ctx, info_, held, repository_, "", ""); });
  // Leaving must hit a read that is already under way, so the test waits for its start. The long
  // timeouts here only turn a hang into a failure.
  ASSERT_EQ(held.first_read_started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Waits for the read in flight, or reads after it failed.
  auto staying = base::AsyncForTest([&] { return polls.Poll(ctx_, info_, held, repository_, "", ""); });
  leave();

  ASSERT_EQ(leaving.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto left = leaving.get();
  ASSERT_FALSE(left.has_value());
  // The departing watcher gets its own cancellation, while the one that stays must not inherit it
  // as a shared failure.
  EXPECT_TRUE(base::Is(left.error(), base::kCanceled)) << left.error().Text();
  ASSERT_EQ(staying.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto stayed = staying.get();
  ASSERT_TRUE(stayed.has_value()) << stayed.error().Text();
  EXPECT_EQ(stayed->Info.CommitId, commit);

  // The watcher that stayed made the one read the others now share.
  auto next = polls.Poll(ctx_, info_, held, repository_, commit, "");
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->Info.UpdateAvailable);
  // The held read did not get to the server and the last poll reused an answer, so the single call
  // is the one made for the watcher that stayed.
  EXPECT_EQ(InfoRefsCalls(storage_), 1u);
}

}  // namespace
}  // namespace agent_server::tavrin
