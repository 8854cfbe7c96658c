#include "quendo/exception/AdapterErrors.h"
#include "quendo/git/FormatConfig.h"
#include "quendo/git/GitAdapter.h"
#include "quendo/git/GitLog.h"
#include "quendo/git/GitRunner.h"
#include "quendo/git/MetadataFilter.h"
#include "quendo/git/PorcelainRecord.h"
#include "tests/support/Testing.h"

namespace quendo::git {
namespace {

using namespace std::literals;

TEST(FormatConfigTest, ReadsWhatGitReads) {
    const auto config = FormatConfig::parse("\xEF\xBB\xBF# comment\n"
                                            "[core] repositoryformatversion = 1 ; why\n"
                                            "\tbare\n"
                                            "  worktree = \"a;b\" \\\n c\t # end\n"
                                            "[remote \"x]\\\"y\"]\n\turl = z\n"
                                            "[EXTENSIONS]\n ObjectFormat=sha256\r\n"
                                            "[core] bare = false");
    EXPECT_TRUE(config.isRegular);
    EXPECT_EQ(config.values.at("core.repositoryformatversion"), "1");
    EXPECT_EQ(config.values.at("core.worktree"), "a;b  c");
    EXPECT_EQ(config.values.at("extensions.objectformat"), "sha256");
    EXPECT_EQ(config.values.at("core.bare"), "false");
    EXPECT_FALSE(config.find("remote.url"));
    for (const char* odd :
         {"[core", "[core]\nbare ? 1", "= 1", "[core]\nbare = \"open\n", "[core]\nworktree = \\q"})
        EXPECT_FALSE(FormatConfig::parse(odd).isRegular) << odd;
}

TEST(PorcelainRecordTest, TakesNothingButGitsRecords) {
    for (const char* garbage : {"", "1", "1 ", "? ", "! /", "x y", "2 R. N... 1 2 3 a b R100 new",
                                "1 ZZ N... 1 2 3 a b p", "1 .M N... 1 2 3 a b",
                                "1 .M N.. 1 2 3 a b p", "? /etc/passwd", "??? a", "1  M N... p"})
        EXPECT_FALSE(PorcelainRecord::parse(garbage)) << garbage;

    // Whatever bytes come: no crash, and a record's views lie inside its text.
    std::mt19937 random(7);
    for (int round = 0; round < 20'000; ++round) {
        std::string text = "1 .M N... 100644 100644 100644 aaaa bbbb path/x";
        for (auto change = random() % 6; change > 0; --change)
            text[random() % text.size()] = static_cast<char>(random());
        text.resize(random() % (text.size() + 1));
        if (const auto record = PorcelainRecord::parse(text)) {
            EXPECT_GE(record->path.data(), text.data());
            EXPECT_LE(record->path.data() + record->path.size(), text.data() + text.size());
            EXPECT_FALSE(record->path.empty());
        }
    }
}

TEST(MetadataFilterTest, LetsThroughWhatChangesStates) {
    const auto main = makeMetadataFilter("/r/.git", "/r/.git");
    const auto linked = makeMetadataFilter("/r/.git", "/r/.git/worktrees/w");
    const auto expect = [&](bool inMain, bool inLinked, std::initializer_list<const char*> names) {
        for (const auto* name : names) {
            const auto path = Path::fromNative("/r/.git"s + name);
            EXPECT_EQ(main(path), inMain) << name;
            EXPECT_EQ(linked(path), inLinked) << name;
        }
    };
    expect(true, true,
           {"", "/config", "/packed-refs", "/refs", "/refs/heads/a/b", "/info", "/info/exclude",
            "/modules", "/modules/a/b", "/modules/a/HEAD", "/modules/a/b/index",
            "/modules/a/modules/b/index", "/reftable", "/reftable/tables.list",
            "/reftable/0x01-0x02-ab.ref"});
    expect(true, false,
           {"/HEAD", "/index", "/sharedindex.00ff", "/config.worktree", "/MERGE_HEAD",
            "/CHERRY_PICK_HEAD", "/rebase-merge", "/rebase-merge/done", "/BISECT_LOG"});
    expect(false, true,
           {"/worktrees", "/worktrees/w", "/worktrees/w/HEAD", "/worktrees/w/index",
            "/worktrees/w/modules", "/worktrees/w/modules/a/b/HEAD",
            "/worktrees/w/reftable/tables.list"});
    expect(false, false,
           {"/index.lock", "/config.lock", "/refs/heads/a.lock", "/info/refs", "/objects",
            "/objects/ab/cd", "/logs/HEAD", "/hooks/pre-commit", "/COMMIT_EDITMSG", "/FETCH_HEAD",
            "/worktrees/w/logs/HEAD", "/worktrees/other/index", "/modules/a/index.lock",
            "/modules/a/objects", "/modules/a/logs/HEAD", "/reftable/tables.list.lock",
            "/reftable/0x01-0x02-ab.log", "/worktrees/other/modules/a/HEAD"});
    EXPECT_FALSE(main(Path::fromNative("/r/HEAD")));
    EXPECT_FALSE(main(Path::fromNative("/r/.github/HEAD")));
}

TEST(RepositorySpecifierTest, HoldsNoSecret) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://ada:secret@example.org/r.git", "https://example.org/r.git"},
        {"https://token@example.org/r.git", "https://example.org/r.git"},
        {"https://a@b:secret@example.org:8443/r@2", "https://example.org:8443/r@2"},
        {"https://example.org/r.git?token=secret#x", "https://example.org/r.git"},
        {"ssh://git:secret@example.org/r", "ssh://git@example.org/r"},
        {"git@example.org:r.git", "git@example.org:r.git"},
        {"/home/ada/r@1", "/home/ada/r@1"}};
    for (const auto& [url, expected] : rows)
        EXPECT_EQ(withoutSecrets(url), expected);
}

TEST(ProgressTest, IsKnownWhenGitTellsIt) {
    const std::pair<const char*, double> rows[] = {
        {"Updating files:  45% (9/20)", 0.45},
        {"Receiving objects: 100% (1/1), 2.00 MiB | 1.00 MiB/s, done.", 1},
        {"Counting objects: 7", -1},
        {"a hook's 50% (of it)", -1},
        {"x: 50% (1/0)", -1},
        {"x: 50% (3/2)", -1},
        {"x: 50% (1", -1},
        {"", -1}};
    for (const auto& [line, fraction] : rows)
        EXPECT_EQ(fractionIn(line), fraction) << line;
}

TEST(LogTest, TakesNoPartOfARecord) {
    const std::string a(40, 'a'), b(40, 'b');
    const Path root = Path::fromNative("/r"), file = Path::fromNative("/r/new");
    const auto text = a +
                      "\0\0Ada\0a@x\0"
                      "100\0one\n\nmore\n\0\0\nR090\0old\0new\0"s +
                      b +
                      "\0\0Ada\0a@x\0"
                      "90\0\0\0"s;
    const auto read = [&](std::string_view printed, std::size_t step) {
        std::string seen;
        GitLog log(root, file, GitLog::Paths::Followed, [&](std::unique_ptr<Revision> revision) {
            seen += toUtf8(revision->message) + " " + revision->path.toUtf8() + " " +
                    std::to_string(revision->date.time_since_epoch() / 1s) + "\n";
        });
        for (std::size_t at = 0; at < printed.size(); at += step)
            log.feed(printed.substr(at, step));
        log.finish();
        return seen;
    };
    for (const auto step : {std::size_t{1}, text.size()})
        EXPECT_EQ(read(text, step), "one\n\nmore /r/new 100\n /r/old 90\n");
    for (const auto garbage : {"hello"sv, "hello\0"sv, "\0\0\0\0\0\0\0"sv})
        EXPECT_THROW(read(garbage, 100), exception::ToolError);
    for (std::size_t length = 1; length < a.size() + 20; ++length)
        EXPECT_THROW(read(std::string_view(text).substr(0, length), 100), exception::ToolError);
}

TEST(NulSplitterTest, PiecesDoNotDependOnHowTheTextArrives) {
    const auto text = "one\0\0three\0rest"s;
    for (std::size_t step = 1; step <= text.size(); ++step) {
        NulSplitter splitter("test");
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < text.size(); at += step)
            splitter.feed(std::string_view(text).substr(at, step),
                          [&](std::string_view piece) { pieces.emplace_back(piece); });
        EXPECT_THAT(pieces, ElementsAre("one", "", "three")) << step;
        EXPECT_EQ(splitter.rest(), "rest");
    }
}

} // namespace
} // namespace quendo::git
