#include "quendo/adapter/QueryOrigin.h"
#include "quendo/git/FileDescriptor.h"
#include "tests/git/Copy.h"

#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

namespace quendo::git {
namespace {

using test::deadline;

// It and a child in a session of its own say who they are, and that they wait; the child has a lock
// that it takes away when it is told to stop.
const std::string waiter =
    "cat > ../waiter <<'EOF'\n#!/bin/sh\ncd \"$(dirname \"$(readlink -f \"$0\")\")\"\n"
    "echo $$ >> pids; setsid sh -c 'trap \"rm lock; exit\" TERM; touch lock; cat fifo &\n"
    "echo $$ $! >> pids; echo waits >&2; wait' &\ncat fifo\nEOF\n"
    "mkfifo ../fifo; chmod +x ../waiter; ";

std::string hook(const std::string& name) {
    return waiter + "ln -s ../../../waiter .git/hooks/" + name + "; ";
}

// Of "b" where it writes, of "new" where it reads: git's own status reads what is tracked.
std::string filter(const std::string& kind) {
    const bool reads = kind == "clean";
    return waiter + "git config filter.f." + kind + " '\"$PWD\"/../waiter'\n" +
           "git config filter.f." + (reads ? "smudge" : "clean") + " cat; git config " +
           "filter.f.required true; echo '" + (reads ? "new" : "b") +
           " filter=f' > .git/info/attributes; ";
}

class Processes {
public:
    /// Those whose numbers stand in this file.
    explicit Processes(const fs::path& file) {
        std::ifstream stream(file);
        for (pid_t pid = 0; stream >> pid;)
            m_handles.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    std::size_t count() const { return m_handles.size(); }
    bool haveEnded() const {
        return std::ranges::all_of(m_handles, [](const FileDescriptor& handle) {
            pollfd ended{handle.get(), POLLIN, 0};
            constexpr auto limit = std::chrono::milliseconds(deadline).count();
            return !handle || ::poll(&ended, 1, static_cast<int>(limit)) == 1;
        });
    }

private:
    std::vector<FileDescriptor> m_handles;
};

TEST(ActingTest, StopsAllThatItStartedAndLeavesEverythingAsItWas) {
    struct Case {
        std::string script;
        Operation operation;
        bool isDone = false; ///< when the signal comes
    };
    const Case cases[] = {
        {hook("pre-commit") + "echo 2 > a; echo new > new; git add b", checkin({"a", "new"})},
        {hook("commit-msg") + "echo 2 > a; git rm -q --cached b", checkin({"a", "b"})},
        {hook("post-commit") + "echo 2 > a; echo new > new", checkin({"a", "new"}), true},
        {filter("smudge") + "for f in b c; do echo 2 > $f; done; rm -r a n",
         revert({"a", "b", "c", "n"})},
        {filter("smudge") + "echo 2 > b; git rm -q --cached a", discard},
        {hook("post-checkout") + "echo 2 > a; git add a; echo 3 > a", revert({"a"})},
        {filter("clean") + "echo 2 > a; echo 2 > new", add({"a", "new"})},
    };
    for (const auto& one : cases) {
        Copy copy;
        copy.sh(one.script);
        std::unique_ptr<Processes> started;
        copy.onProgress([&](const UString& message) {
            if (message != u"waits")
                return;
            started = std::make_unique<Processes>(copy.sandbox().root() / "pids");
            copy.interactor()->getTerminationTrigger().trigger();
        });
        const auto isCancelled = [&](Copy& all) {
            EXPECT_THROW(one.operation(all), exception::OperationCancelledError) << one.script;
        };
        if (one.isDone) {
            EXPECT_NO_THROW(one.operation(copy)) << one.script;
            EXPECT_EQ(copy.status(), "") << one.script;
        } else {
            copy.refusal(isCancelled);
        }
        ASSERT_NE(started, nullptr) << one.script;
        EXPECT_EQ(started->count(), 3U) << one.script;
        EXPECT_TRUE(started->haveEnded()) << one.script;
        EXPECT_FALSE(fs::exists(copy.sandbox().root() / "lock")) << one.script;
        copy.sh("test -z \"$(find .git -name '*.lock' -o -path '*/quendo/*')\"");
    }
}

TEST(ActingTest, TheSignalOfACancelledRefreshStopsNoOperation) {
    Copy copy;
    copy.sh("mkfifo ../fifo; echo 2 > a; cat > .git/hooks/pre-commit <<'EOF'\n"
            "#!/bin/sh\necho waits >&2; cat ../fifo\nEOF\nchmod +x .git/hooks/pre-commit");
    const auto refresh = std::make_shared<QueryOrigin>();
    copy.onProgress([&](const UString& message) {
        if (message != u"waits")
            return;
        refresh->cancel();
        {
            const QueryOrigin::TriggerScope scope(*refresh);
            copy.interactor()->getTerminationTrigger().trigger();
        }
        std::ofstream(copy.sandbox().root() / "fifo") << "go on\n";
    });
    EXPECT_NO_THROW(checkin({"a"})(copy));
    EXPECT_EQ(copy.status(), "");
}

// A git that is killed when the commit is there, and the index maybe not.
TEST(ActingTest, ACommitThatIsThereHasBeenMade) {
    for (const std::string after : {"kill -9 $$", "mv .git/before .git/index; exit 128"}) {
        const OtherGit git("commit", "cp .git/index .git/before; git \"$@\"; " + after);
        Copy copy({.executable = git.path().native()});
        copy.sh("echo 2 > a; echo new > new; rm c; git rm -q --cached d; echo 2 > b; git add b");
        EXPECT_NO_THROW(checkin({"a", "new", "c"})(copy)) << after;
        EXPECT_EQ(copy.status(), "M  b\nD  d\n?? d\n") << after;
        EXPECT_EQ(copy.sh("git log --format=%s"), "#1 is mended\nstart\n") << after;
        copy.sh("rm -f .git/before; test -z \"$(ls .git/quendo)\"; git fsck --strict 2>&1");
    }
}

TEST(ActingTest, TellsWhatHooksSayWhileTheyRun) {
    Copy copy;
    copy.sh("mkfifo ../fifo; echo 2 > a; cat > .git/hooks/pre-commit <<'EOF'\n#!/bin/sh\n"
            "printf ' 10%%\\r 99%%\\r' >&2; echo https://ada:secret@example.org/x is asked >&2\n"
            "cat ../fifo; head -c 3000 /dev/zero | tr '\\0' w >&2\n"
            "printf ' https://ada:secret@example.org/\\nno line end' >&2\nEOF\n"
            "chmod +x .git/hooks/pre-commit");
    std::vector<std::string> heard;
    copy.onProgress([&](const UString& message) {
        heard.push_back(toUtf8(message));
        if (heard.back().ends_with("is asked"))
            std::ofstream(copy.sandbox().root() / "fifo") << "go on\n";
        throw std::runtime_error("a listener's own failure");
    });
    EXPECT_NO_THROW(checkin({"a"})(copy));
    EXPECT_EQ(copy.status(), "");
    for (const char* line : {" 10%", " 99%", "https://example.org/x is asked", "no line end"})
        EXPECT_EQ(std::ranges::count(heard, line), 1) << line;
    for (const auto& line : heard)
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(ActingTest, SaysWhatIsWrongWithGit) {
    struct Case {
        std::string instead, words;
    };
    const Case cases[] = {
        {"mkfifo ../fifo; exec cat ../fifo", "hangs"},
        {"cat ../no-such-file; exit 1", "failed"},
        {"kill -11 $$", "signal 11 ended it"},
        {"head -c 99999 /dev/urandom; head -c 99999 /dev/urandom >&2; exit 1", "failed"},
    };
    for (const auto& one : cases)
        for (const std::string command : {"commit", "restore", "update-index", "mv"}) {
            const OtherGit git(command, one.instead);
            Copy copy({.executable = git.path().native(),
                       .actionStallLimit = std::chrono::milliseconds(300)});
            copy.sh("echo 2 > a; echo new > new; echo 2 > b; git add b");
            const auto operation = command == "commit"    ? checkin({"a"})
                                   : command == "restore" ? revert({"a", "b"})
                                   : command == "mv"      ? move("a", "e")
                                                          : add({"a", "new"});
            const auto words = copy.refusal(operation);
            EXPECT_NE(words.find(one.words), std::string::npos) << command << words;
        }
    for (const auto& [change, words] :
         {std::pair("rm ", "there is no git at"),
          {"printf '#!/bin/sh\\necho git version 2.30.9\\n' > ", "too old"}}) {
        const OtherGit git("none", "");
        Copy copy({.executable = git.path().native()});
        copy.sh("echo 2 > a; " + (change + git.path().native()));
        EXPECT_THAT(copy.refusal(checkin({"a"})), HasSubstr(words));
    }
}

TEST(ActingTest, WaitsForALockAWhileAndNeverTakesItAway) {
    const std::string start = "echo 2 > a; echo 2 > b; git add b; echo new > new; ";
    const auto says = [&](const std::string& file, const Operation& operation) {
        Copy copy({.lockLimit = std::chrono::milliseconds(50)});
        copy.sh(start + "touch -d '2024-02-03 04:05:06' " + file);
        const auto words = copy.refusal(operation);
        EXPECT_NE(words.find(file + " since 2024-02-03 04:05:06"), std::string::npos) << words;
    };
    for (const auto& operation :
         {checkin({"a"}), revert({"a", "b"}), move("a", "e"), add({"new"}), remove({"c"}), discard})
        says(".git/index.lock", operation);
    for (const char* file : {".git/HEAD.lock", ".git/refs/heads/main.lock"})
        says(file, checkin({"a", "new"}));
    // One that goes meanwhile, and the signal to stop while one is there.
    for (const bool isCancelled : {false, true}) {
        Copy copy;
        copy.sh(start + "touch .git/index.lock");
        bool hasWaited = false;
        copy.onProgress([&](const UString& message) {
            if (toUtf8(message).find("/.git/index.lock") == std::string::npos)
                return;
            hasWaited = true;
            if (isCancelled)
                copy.interactor()->getTerminationTrigger().trigger();
            else
                copy.sh("rm .git/index.lock");
        });
        if (isCancelled)
            EXPECT_NE(copy.refusal(checkin({"a", "new"})), "");
        else
            EXPECT_NO_THROW(checkin({"a", "new"})(copy));
        EXPECT_TRUE(hasWaited);
        EXPECT_EQ(copy.status(), isCancelled ? " M a\nM  b\n?? new\n" : "M  b\n");
    }
}

// Another git that stages something while an operation of ours fails.
TEST(ActingTest, LeavesWhatAnotherGitStagedMeanwhile) {
    const std::pair<std::string, Operation> cases[] = {
        {"restore", revert({"a", "b"})},
        {"commit", checkin({"a", "new"})},
        {"update-index", add({"new"})},
    };
    for (const auto& [command, operation] : cases) {
        const OtherGit git(command, "git add c; exit 1");
        Copy copy({.executable = git.path().native()});
        copy.sh("for f in a b c new; do echo 2 > $f; done; git add b");
        EXPECT_THROW(operation(copy), exception::OperationFailedError) << command;
        EXPECT_EQ(copy.status(), " M a\nM  b\nM  c\n?? new\n") << command;
        copy.sh("for f in a b c new; do grep -qx 2 $f; done");
    }
}

TEST(ActingTest, ReportsAFractionOnlyWhenOneIsKnown) {
    Copy copy;
    copy.sh("printf '#!/bin/sh\nprintf \"Filtering content:  25%%%% (1/4)\\\\r\" >&2\n' > "
            ".git/hooks/pre-commit; chmod +x .git/hooks/pre-commit; echo 2 > a");
    std::set<double> fractions;
    double last = 0;
    const boost::signals2::scoped_connection connection =
        copy.interactor()->getProgressDispatcher().connect(
            [&](const UString&, double fraction) { fractions.insert(last = fraction); });
    copy.adapter().getStatus(copy.root(), true);
    checkin({"a"})(copy);
    EXPECT_EQ(fractions, (std::set<double>{ProgressIndicator::unknown, 0.25, 1}));
    EXPECT_EQ(last, 1);
}

} // namespace
} // namespace quendo::git
