#include "quendo/adapter/CMAdapter.h"
#include "quendo/adapter/CMApplicationInteractor.h"
#include "quendo/exception/AdapterErrors.h"
#include "quendo/git/GitAdapterFactory.h"
#include "tests/support/GitSandbox.h"
#include "tests/support/Testing.h"

#include <sys/stat.h>

namespace quendo::git {
namespace {

using test::readFile;
using test::writeFile;

class GitAdapterTest : public testing::Test {
protected:
    GitAdapterTest() { sandbox.enterEnvironment(); }

    std::unique_ptr<CMAdapter> open(const fs::path& folder = {}) {
        return GitAdapterFactory().createAdapter(
            Path::fromNative((folder.empty() ? sandbox.work() : folder).native()), interactor);
    }

    Path in(std::string_view relative) const {
        return Path::fromNative(sandbox.work().native()).child(relative);
    }

    /// The state of a path, and the property of this name if it has it.
    static std::string stateOf(CMAdapter& adapter, const Path& path,
                               std::u16string_view name = u"") {
        const auto states = adapter.getStatus({path});
        const auto found = states.find(path);
        if (found == states.end())
            return "nothing";
        const auto* value = found->second.findProperty(name);
        return std::string(toString(found->second.getState())) +
               (value ? " " + toUtf8(*value) : "");
    }
    test::GitSandbox sandbox;
    std::shared_ptr<CMApplicationInteractor> interactor =
        std::make_shared<CMApplicationInteractor>();
};

TEST_F(GitAdapterTest, AnswersForPathsThatGitDoesNotName) {
    sandbox.init();
    writeFile(sandbox.work() / ".gitignore", "build/\n*.log\n*empty-ignored/\n");
    writeFile(sandbox.work() / "dir/tracked", "1");
    sandbox.commitAll("one");
    writeFile(sandbox.work() / "build/deep/x.o", "o");
    for (const char* folder : {"empty", "empty-ignored", ":(glob)*", ":empty-ignored"})
        fs::create_directories(sandbox.work() / folder);
    fs::create_directory_symlink("dir", sandbox.work() / "link");
    sandbox.init({}, sandbox.work() / "nested");
    writeFile(sandbox.work() / "nested/sub/file", "n");
    ASSERT_EQ(::mkfifo((sandbox.work() / "fifo").c_str(), 0600), 0);
    const auto adapter = open();
    const std::pair<const char*, const char*> rows[] = {
        {"build/deep/x.o", "Ignored"}, {"build/deep", "Ignored"},
        {"build/none", "nothing"},     {"empty", "NotUnderSourceControl"},
        {"empty-ignored", "Ignored"},  {":(glob)*", "NotUnderSourceControl"},
        {":empty-ignored", "Ignored"}, {"link", "NotUnderSourceControl"},
        {"link/tracked", "Unknown"},   {"nested/sub/file", "External"},
        {"nested/none", "nothing"},    {"fifo", "Unknown"},
        {".git/HEAD", "nothing"}};
    for (const auto& [path, state] : rows)
        EXPECT_EQ(stateOf(*adapter, in(path)), state) << path;
    // A list longer than git is given at once, with what is asked twice and spelled oddly.
    std::vector<Path> many{in("dir//tracked"), in("dir/../dir/tracked")};
    for (int i = 0; i < 300; ++i)
        many.push_back(in("none/" + std::to_string(i)));
    const auto states = adapter->getStatus(many);
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states.begin()->first, in("dir/tracked"));
}

// That nothing is run is shown where everything is baited; here, what is said and done instead.
TEST_F(GitAdapterTest, ARepositorysOwnFilterIsNotRunAndSaid) {
    sandbox.init();
    writeFile(sandbox.work() / ".gitattributes", "*.own filter=own\n*.mine filter=mine\n");
    sandbox.git({"config", "--global", "filter.mine.clean", "tr a-z A-Z"});
    sandbox.git({"config", "--global", "filter.mine.smudge", "tr A-Z a-z"});
    writeFile(sandbox.work() / "b.mine", "mine");
    writeFile(sandbox.work() / "a.own", "text");
    sandbox.commitAll("one");
    sandbox.git({"config", "filter.own.clean", "cat"});
    sandbox.git({"config", "filter.own.smudge", "cat"});
    writeFile(sandbox.work() / "a.own", "tixt");

    const auto adapter = open();
    EXPECT_EQ(stateOf(*adapter, in("a.own"), property::unverified), "Modified own");
    const auto revision = adapter->getCurrentRevision(in("a.own"));
    EXPECT_THAT(
        [&] { adapter->exportRevision(in("a.own"), *revision, in("exported")); },
        testing::ThrowsMessage<exception::OperationFailedError>(testing::HasSubstr("'own'")));
    EXPECT_FALSE(fs::exists(sandbox.work() / "exported"));

    // The user's own filter runs, whatever the repository says of it.
    for (const char* setting : {"clean", "smudge", "required"})
        sandbox.git({"config", std::string("filter.mine.") + setting, "false"});
    fs::last_write_time(sandbox.work() / "b.mine", fs::file_time_type());
    EXPECT_EQ(adapter->getStatus({in("b.mine")}).at(in("b.mine")).getState(),
              LocalStatus::Unmodified);
    adapter->exportRevision(in("b.mine"), *adapter->getCurrentRevision(in("b.mine")),
                            in("exported"));
    EXPECT_EQ(readFile(sandbox.work() / "exported"), "mine");
    // A process stands above the user's programs and cannot be unset.
    sandbox.git({"config", "filter.mine.process", "false"});
    EXPECT_EQ(stateOf(*adapter, in("b.mine"), property::unverified), "Modified mine");
}

TEST_F(GitAdapterTest, FollowsAFileThroughItsHistory) {
    sandbox.init();
    const std::string lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
    const auto adapter = open();
    writeFile(sandbox.work() / "old name", lines);
    EXPECT_EQ(adapter->getCurrentRevision(in("old name")), nullptr); // no commit yet
    fs::permissions(sandbox.work() / "old name", fs::perms::owner_all);
    sandbox.commitAll("first\n\nbody\n");
    sandbox.git({"mv", "old name", "new\nname"});
    sandbox.commitAll("rename");
    writeFile(sandbox.work() / "new\nname", lines + "10\n");
    sandbox.commitAll("change");
    sandbox.commitAll("of something else");

    const auto file = in("new\nname");
    const auto revisions = adapter->listRevisions(file, std::nullopt);
    ASSERT_EQ(revisions.size(), 3U);
    EXPECT_EQ(revisions[2]->message, u"first\n\nbody");
    EXPECT_EQ(revisions[2]->author, u"Ada Tester");
    EXPECT_EQ(revisions[1]->path, file);
    EXPECT_EQ(revisions[2]->path, in("old name"));
    const auto parents = adapter->getParentRevisions(*revisions[1]);
    ASSERT_EQ(parents.size(), 1U);
    EXPECT_EQ(parents[0]->path, in("old name"));

    adapter->exportRevision(file, *revisions[2], in("exported"));
    EXPECT_EQ(readFile(sandbox.work() / "exported"), lines);
    EXPECT_NE(fs::status(sandbox.work() / "exported").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    for (const char16_t* odd : {u"", u"--help", u"HEAD^{tree}", u"nothing", u":/no", u"HEAD\n"})
        EXPECT_THROW(adapter->findRevision(file, odd), exception::SourceControlException)
            << toUtf8(odd);
}

TEST_F(GitAdapterTest, FindsItsPartsWhereverTheyLie) {
    sandbox.init();
    sandbox.commitAll("one");
    sandbox.git({"worktree", "add", "-q", (sandbox.root() / "linked").native()});
    fs::create_directory_symlink(sandbox.work(), sandbox.root() / "alias");
    sandbox.git({"init", "-q", "--separate-git-dir", (sandbox.root() / "apart").native(),
                 (sandbox.root() / "separate").native()});
    EXPECT_EQ(open(sandbox.root() / "alias")->getRootFolder(), in(""));
    const auto linked = open(sandbox.root() / "linked");
    EXPECT_EQ(linked->getMetadataFolder().folder, in(".git"));
    EXPECT_TRUE(linked->getMetadataFolder().filter(in(".git/worktrees/linked/index")));
    EXPECT_EQ(open(sandbox.root() / "separate")->getMetadataFolder().folder.toNative(),
              (sandbox.root() / "apart").native());
    sandbox.git({"remote", "add", "up", "https://ada:secret@example.org/r.git"});
    EXPECT_EQ(open()->getRepositorySpecifier(in("")), u"https://example.org/r.git");
    EXPECT_EQ(open()->getUserInfo().email, u"ada@example.org");
    writeFile(sandbox.root() / "template", "# about\nTicket: \n");
    sandbox.git({"config", "commit.template", (sandbox.root() / "template").native()});
    EXPECT_EQ(open()->getInitialCheckinMessage(), u"Ticket: ");
    sandbox.commitAll("two", sandbox.root() / "linked");
    sandbox.git({"merge", "-q", "--no-ff", "--no-commit", "linked"});
    EXPECT_EQ(open()->getInitialCheckinMessage(), u"Merge branch 'linked'");
}

} // namespace
} // namespace quendo::git
