#include "tests/git/Copy.h"

namespace quendo::git {
namespace {

/// The state of a path, and the property of this name if it has it.
std::string stateOf(Copy& copy, const std::string& name, std::u16string_view property = u"") {
    const auto states = copy.adapter().getStatus({copy.at(name)});
    const auto found = states.find(copy.at(name));
    if (found == states.end())
        return "nothing";
    const auto* value = found->second.findProperty(property);
    return std::string(toString(found->second.getState())) + (value ? " " + toUtf8(*value) : "");
}

TEST(GitAdapterTest, AnswersForPathsThatGitDoesNotName) {
    Copy copy({},
              "git init -q; printf 'build/\\n*.log\\n*empty-ignored/\\n' > .gitignore; mkdir dir\n"
              "echo 1 > dir/tracked; git add .; git commit -qm one; mkdir -p build/deep empty\n"
              "echo o > build/deep/x.o; mkdir empty-ignored ':(glob)*' :empty-ignored\n"
              "ln -s dir link; git init -q nested; mkdir nested/sub; echo n > nested/sub/file\n"
              "mkfifo fifo build/fifo; git init -q sub; git -C sub commit -q --allow-empty -m s\n"
              "git add sub 2>&1; git commit -qm sub; rm -rf sub/.git; echo l > sub/l");
    const std::pair<const char*, const char*> rows[] = {
        {"build/deep/x.o", "Ignored"}, {"build/deep", "Ignored"},
        {"build/none", "nothing"},     {"empty", "NotUnderSourceControl"},
        {"empty-ignored", "Ignored"},  {":(glob)*", "NotUnderSourceControl"},
        {":empty-ignored", "Ignored"}, {"link", "NotUnderSourceControl"},
        {"link/tracked", "Unknown"},   {"nested/sub/file", "External"},
        {"nested/none", "nothing"},    {"fifo", "nothing"},
        {"build/fifo", "nothing"},     {"sub/l", "External"},
        {"sub", "Unmodified"},         {".git/HEAD", "nothing"}};
    for (const auto& [path, state] : rows)
        EXPECT_EQ(stateOf(copy, path), state) << path;
    // A list longer than git is given at once, with what is asked twice and spelled oddly.
    std::vector<Path> many{copy.at("dir//tracked"), copy.at("dir/../dir/tracked")};
    for (int i = 0; i < 300; ++i)
        many.push_back(copy.at("none/" + std::to_string(i)));
    const auto states = copy.adapter().getStatus(many);
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states.begin()->first, copy.at("dir/tracked"));

    // git refuses each question about "sub/l"; the others in the list have their states.
    copy.sh("echo 2 > dir/tracked; echo l > sub/k");
    const auto paths = copy.all({"sub/l", "dir/tracked", "build/deep", "sub/k", "empty"});
    const auto mixed = copy.adapter().getStatus(paths);
    std::string answers;
    for (const auto& path : paths)
        answers.append(toString(mixed.at(path).getState())).append(" ");
    EXPECT_EQ(answers, "External Modified Ignored External NotUnderSourceControl ");
    EXPECT_THAT(copy.refusal(add({"link", "sub/l"})), HasSubstr("sub is a submodule"));

    // However many they are, it is not started for each of them.
    const OtherGit git("check-ignore", "echo >> ~/runs");
    std::vector<Path> refused;
    for (int i = 0; i < 40; ++i)
        refused.push_back(copy.at((i % 2 ? "sub/" : "sub/x/y/") + std::to_string(i)));
    copy.sh("mkdir -p sub/x/y; for i in $(seq 0 39); do : > sub/$i; : > sub/x/y/$i; done");
    const auto counted = GitAdapterFactory({.executable = git.path().native()})
                             .createAdapter(copy.root(), copy.interactor());
    EXPECT_EQ(counted->getStatus(refused).size(), refused.size());
    EXPECT_EQ(copy.sh("wc -l < ~/runs"), "1\n");
}

// git reads neither through a link, so what that leads to does not matter.
TEST(GitAdapterTest, IgnoreFilesThatAreLinksAreNotRead) {
    Copy copy({}, "git init -q; echo '*.o' > ../rules; mkfifo ../fifo; mkdir d; touch a.o d/a.o");
    for (const char* target : {"../rules", "../fifo", "/dev/zero", "nowhere", ".gitignore"}) {
        for (const char* name : {".gitignore", ".gitattributes", "d/.gitignore"})
            copy.sh(std::string("ln -sfn ") + target + " " + name);
        EXPECT_EQ(stateOf(copy, "a.o"), "NotUnderSourceControl") << target;
        EXPECT_EQ(stateOf(copy, "d/a.o"), "NotUnderSourceControl") << target;
    }
}

TEST(GitAdapterTest, UntrackedFilesOfASubmoduleCountAlways) {
    Copy copy({}, "git init -q; git init -q s; git -C s commit -q --allow-empty -m s\n"
                  "git add s 2>&1; git commit -qm s; touch s/new");
    EXPECT_EQ(copy.adapter().getStatus(copy.root(), false).at(copy.at("s")),
              copy.adapter().getStatus(copy.root(), true).at(copy.at("s")));
}

TEST(GitAdapterTest, ASparseIndexHidesNothingFromAList) {
    Copy copy({}, "git init -q; mkdir a d; touch a/f d/f; git add .; git commit -qm one\n"
                  "echo 2 > d/f; touch d/new; git add .\n"
                  "git sparse-checkout set --cone --sparse-index a 2>&1");
    EXPECT_EQ(stateOf(copy, "d/new"), "Added");
    EXPECT_EQ(stateOf(copy, "d/f"), "Modified");
}

// Between two of git's answers, and between them and the look at the disk.
TEST(GitAdapterTest, AFolderThatGoesMeanwhileIsMissing) {
    const OtherGit git("status", "git \"$@\"; rm -rf d; exit");
    Copy copy({.executable = git.path()},
              "git init -q; mkdir -p d/n; touch d/f d/n/g d/skipped d/changed; git add .\n"
              "git commit -qm one; git update-index --skip-worktree d/skipped; echo 1 > d/changed\n"
              "echo n > d/new");
    const auto states = copy.adapter().getStatus(copy.root(), true);
    std::string text;
    for (const auto& [path, state] : states)
        text.append(path.toNative().substr(copy.root().toNative().size()))
            .append(" ")
            .append(toString(state.getState()))
            .append("\n");
    EXPECT_EQ(text, " Unmodified\n/d/changed Missing\n/d/f Missing\n/d/n/g Missing\n"
                    "/d/skipped Unmodified\n");
}

TEST(GitAdapterTest, SaysTheSameWhereverALinkLeads) {
    Copy copy({}, "git init -q; mkdir -p d/n; touch d/f 'd/n/g: 1'; git add .; git commit -qm one\n"
                  "touch d/new; git add d; echo 1 > d/f; git add d/f; mv d ../alike\n"
                  "mkdir ../closed; chmod 0 ../closed");
    const auto statesWithLinkTo = [&](const std::string& target) {
        copy.sh("ln -sfn " + target + " d");
        return copy.adapter().getStatus(copy.root(), true);
    };
    const auto states = statesWithLinkTo("../alike");
    for (const auto& [path, wanted] :
         {std::pair("d/f", "Missing MD"), {"d/new", "Missing AD"}, {"d/n/g: 1", "Missing .D"}})
        EXPECT_EQ(stateOf(copy, path, property::columns), wanted);
    for (const char* target : {"nowhere", "d", "../closed"})
        EXPECT_EQ(statesWithLinkTo(target), states) << target;
}

// That nothing is run is shown where everything is baited; here, what is said and done instead.
TEST(GitAdapterTest, ARepositorysOwnFilterIsNotRunAndSaid) {
    Copy copy({},
              "git init -q; printf '*.own filter=own\\n*.mine filter=mine\\n' > .gitattributes\n"
              "git config --global filter.mine.clean 'tr a-z A-Z'; printf mine > b.mine\n"
              "git config --global filter.mine.smudge 'tr A-Z a-z'; printf text > a.own\n"
              "git add .; git commit -qm one; git config filter.own.clean cat\n"
              "git config filter.own.smudge cat; printf tixt > a.own");
    auto& adapter = copy.adapter();
    const auto a = copy.at("a.own"), b = copy.at("b.mine"), exported = copy.at("exported");
    EXPECT_EQ(stateOf(copy, "a.own", property::unverified), "Modified own");
    EXPECT_THAT([&] { adapter.exportRevision(a, *adapter.getCurrentRevision(a), exported); },
                testing::ThrowsMessage<exception::OperationFailedError>(HasSubstr("'own'")));
    copy.sh("test ! -e exported");

    // The user's own filter runs, whatever the repository says of it.
    copy.sh("for s in clean smudge required; do git config filter.mine.$s false; done\n"
            "touch -d @1600000000 b.mine");
    EXPECT_EQ(stateOf(copy, "b.mine"), "Unmodified");
    adapter.exportRevision(b, *adapter.getCurrentRevision(b), exported);
    EXPECT_EQ(copy.sh("cat exported"), "mine");
    // A process stands above the user's programs and cannot be unset.
    copy.sh("git config filter.mine.process false");
    EXPECT_EQ(stateOf(copy, "b.mine", property::unverified), "Modified mine");
}

// git is asked for its configuration when that may have changed, and not at each query.
TEST(GitAdapterTest, AsksForTheConfigurationWhenThatMayHaveChanged) {
    GitOptions options;
    const test::TemporaryFolder bin;
    options.executable = bin.path() / "git";
    const auto asked = bin.path() / "asked", lies = bin.path() / "lies";
    test::writeFile(options.executable,
                    "#!/bin/sh\n[ ! -e '" + lies.native() +
                        "' ] || exec echo nonsense\n[ \"$1\" != config ] || echo >> '" +
                        asked.native() + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(options.executable, fs::perms::owner_all);
    Copy copy(options, "git init -q -b main; echo '*.own filter=own' > .gitattributes\n"
                       "printf text > a.own; git add .; git commit -qm one; printf tixt > a.own\n"
                       "printf '[filter \"own\"]\nclean = cat\n' > ../inc");
    auto timesAsked = [&, before = std::uintmax_t{0}]() mutable {
        const auto now = fs::exists(asked) ? fs::file_size(asked) : 0;
        return now - std::exchange(before, now);
    };
    test::writeFile(lies, "");
    EXPECT_THROW(stateOf(copy, "a.own"), exception::SourceControlException);
    fs::remove(lies); // its answer is not kept
    for (const auto* change :
         {"", "git config filter.own.clean cat", "git config --unset filter.own.clean",
          "git config include.path ../../inc2", "cp ../inc ../inc2", "echo >> ../inc2",
          ": > ../inc2", "cp ../inc ../inc2", "rm ../inc2",
          "git config --global includeIf.gitdir:work/.path ~/inc", "cp ../inc ../home/inc",
          "rm ../home/inc", "git config includeIf.onbranch:side.path ../../inc",
          "git checkout -qb side", "git checkout -q main"}) {
        copy.sh(change);
        const auto state = stateOf(copy, "a.own", property::unverified);
        EXPECT_EQ(timesAsked(), 1U) << change;
        const auto fresh = GitAdapterFactory().createAdapter(copy.root(), copy.interactor());
        const auto wanted = fresh->getStatus(copy.at("a.own"), true).at(copy.at("a.own"));
        const auto* filter = wanted.findProperty(property::unverified);
        EXPECT_EQ(state, "Modified" + (filter != nullptr ? " " + toUtf8(*filter) : "")) << change;
        stateOf(copy, "a.own");
        // What else a condition depends on is not known.
        EXPECT_EQ(timesAsked(), copy.sh("git config --get-regexp onbranch || :").empty() ? 0U : 1U);
    }
}

TEST(GitAdapterTest, FollowsAFileThroughItsHistory) {
    Copy copy({}, "git init -q; seq 9 > 'old name'");
    auto& adapter = copy.adapter();
    const auto old = copy.at("old name"), file = copy.at("new\nname");
    EXPECT_EQ(adapter.getCurrentRevision(old), nullptr); // no commit yet
    copy.sh("chmod +x 'old name'; git add .; git commit -qm first -m body\n"
            "git mv 'old name' 'new\nname'; git commit -qm rename; echo 10 >> 'new\nname'\n"
            "git commit -qam change; git commit -q --allow-empty -m 'of something else'");
    const auto revisions = adapter.listRevisions(file, std::nullopt);
    ASSERT_EQ(revisions.size(), 3U);
    EXPECT_EQ(revisions[2]->message, u"first\n\nbody");
    EXPECT_EQ(revisions[2]->author, u"Ada Tester");
    EXPECT_EQ(revisions[1]->path, file);
    EXPECT_EQ(revisions[2]->path, old);
    const auto parents = adapter.getParentRevisions(*revisions[1]);
    ASSERT_EQ(parents.size(), 1U);
    EXPECT_EQ(parents[0]->path, old);

    adapter.exportRevision(file, *revisions[2], copy.at("exported"));
    copy.sh("test -x exported; seq 9 | cmp - exported");
    for (const char16_t* odd : {u"", u"--help", u"HEAD^{tree}", u"nothing", u":/no", u"HEAD\n"})
        EXPECT_THROW(adapter.findRevision(file, odd), exception::SourceControlException)
            << toUtf8(odd);
}

TEST(GitAdapterTest, FindsItsPartsWhereverTheyLie) {
    Copy copy({}, "git init -q; git commit -q --allow-empty -m one; git worktree add -q ../linked\n"
                  "ln -s work ../alias; git init -q --separate-git-dir ../apart ../separate");
    const auto beside = [&](const std::string& name) {
        return Path::fromNative((copy.sandbox().root() / name).native());
    };
    const auto open = [&](const std::string& name) {
        return GitAdapterFactory().createAdapter(beside(name), copy.interactor());
    };
    EXPECT_EQ(open("alias")->getRootFolder(), copy.root());
    const auto metadata = open("linked")->getMetadataFolder();
    EXPECT_EQ(metadata.folder, copy.at(".git"));
    EXPECT_TRUE(metadata.filter(copy.at(".git/worktrees/linked/index")));
    EXPECT_EQ(open("separate")->getMetadataFolder().folder, beside("apart"));
    copy.sh("git remote add up https://ada:secret@example.org/r.git\n"
            "printf '# about\\nTicket: \\n' > ../template; git config commit.template ../template");
    EXPECT_EQ(open("work")->getRepositorySpecifier(copy.root()), u"https://example.org/r.git");
    EXPECT_EQ(open("work")->getUserInfo().email, u"ada@example.org");
    EXPECT_EQ(open("work")->getInitialCheckinMessage(), u"Ticket: ");
    copy.sh("git -C ../linked commit -q --allow-empty -m two\n"
            "git merge -q --no-ff --no-commit linked");
    EXPECT_EQ(open("work")->getInitialCheckinMessage(), u"Merge branch 'linked'");
}

} // namespace
} // namespace quendo::git
