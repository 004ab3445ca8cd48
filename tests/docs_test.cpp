// The example sessions in the README, the pages in docs/ and the man pages
// are real: each
// "$ command" line is run against the built programs and its output must
// be the lines shown under it, byte for byte (baretally's total, which
// differs from run to run, by its form).
#include "named_semaphores.h"
#include "runner.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sstream>

namespace {

struct Session {
    std::string command;
    std::string output;
};

// Man page source to the text that man shows, for the few escapes the
// example sections use.
std::string
unescape_roff(std::string line)
{
    static const std::vector<std::pair<std::string, std::string>> escapes = {
        {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""},  {"\\fP", ""},
        {"\\&", ""},  {"\\-", "-"}, {"\\e", "\\"},
    };
    for (const auto &[from, to] : escapes)
        for (size_t at = 0; (at = line.find(from, at)) != std::string::npos; at += to.size())
            line.replace(at, from.size(), to);
    return line;
}

// The sessions of one document: in its example blocks (``` fences in
// Markdown, .EX to .EE in a man page), each line that begins with "$ " and
// the lines under it up to the next such line or the end of the block.
std::vector<Session>
sessions_in(const std::string &path)
{
    const bool roff = !path.ends_with(".md");
    std::istringstream lines(read_file(path));
    std::vector<Session> sessions;
    bool in_block = false;
    bool in_session = false;
    std::string line;
    while (std::getline(lines, line)) {
        bool fence = roff ? (line == ".EX" || line == ".EE") : line.starts_with("```");
        if (fence) {
            in_block = roff ? line == ".EX" : !in_block;
            in_session = false;
            continue;
        }
        if (!in_block)
            continue;
        if (roff)
            line = unescape_roff(line);
        if (line.starts_with("$ ")) {
            sessions.push_back({line.substr(2), ""});
            in_session = true;
        } else if (in_session) {
            sessions.back().output += line + "\n";
        }
    }
    return sessions;
}

// baretally's total differs from run to run: its report line keeps its
// form, with the number taken out.
std::string
without_totals(const std::string &text)
{
    const std::string prefix = "Final Counter Value (without semaphores): ";
    std::istringstream lines(text);
    std::string result;
    std::string line;
    while (std::getline(lines, line)) {
        std::string number = line.starts_with(prefix) ? line.substr(prefix.size()) : "";
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            line = prefix + "N";
        result += line + "\n";
    }
    if (!text.empty() && !text.ends_with("\n"))
        result.pop_back(); // as it was: no newline at the end
    return result;
}

// The programs this build made, each its name and its path, from the list
// that CMake writes for the scripts.
std::vector<std::pair<std::string, std::string>>
built_programs()
{
    std::vector<std::pair<std::string, std::string>> programs;
    std::istringstream lines(read_file(PROGRAMS_LIST));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, path;
        std::getline(fields, name, '\t');
        std::getline(fields, path, '\t');
        programs.emplace_back(name, path);
    }
    return programs;
}

// A directory of commands for the built programs, for PATH: the build's
// own directories may hold a colon, which PATH would split at.
std::string
program_directory()
{
    static const std::string directory = [] {
        std::vector<std::string> paths;
        for (const auto &[name, path] : built_programs())
            paths.push_back(path);
        return commands(paths);
    }();
    return directory;
}

using ExampleSessions = NamedSemaphoresWithParam<std::string>;

TEST_P(ExampleSessions, PrintWhatTheProgramsPrint)
{
    std::vector<Session> sessions = sessions_in(std::string(SOURCE_DIR "/") + GetParam());
    if (!GetParam().starts_with("docs/")) {
        ASSERT_FALSE(sessions.empty()) << "no example session found";
    }
    for (const Session &session : sessions) {
        SCOPED_TRACE("$ " + session.command);
#ifndef DISPATCHTALLY
        if (session.command.starts_with("dispatchtally"))
            continue; // not built here
#endif
        // Standard error shows in a session as it does on a terminal.
        RunResult r = run("/bin/sh", {.args = {"-c", session.command + " 2>&1"},
                                      .env = {"PATH=" + program_directory() + ":/usr/bin:/bin"}});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(without_totals(r.out), without_totals(session.output));
    }
}

// The README and the man pages each show at least one session; every page
// in docs/ is read too, whether it shows any or not.
std::vector<std::string>
documents()
{
    std::vector<std::string> paths = {"README.md"};
    for (const auto &[name, path] : built_programs())
        paths.push_back("man/" + name + ".1");
    for (const auto &entry : std::filesystem::directory_iterator(SOURCE_DIR "/docs"))
        if (entry.path().extension() == ".md")
            paths.push_back("docs/" + entry.path().filename().string());
    std::sort(paths.begin() + 1, paths.end());
    return paths;
}

INSTANTIATE_TEST_SUITE_P(Docs, ExampleSessions, ::testing::ValuesIn(documents()),
                         [](const auto &p) {
                             std::string name = p.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             std::replace(name.begin(), name.end(), '/', '_');
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Each exercise for a class says what it needs beyond the build (root, a
// kernel setting, a package), in a "- Needs:" line of its own section.
TEST(Exercises, EachSaysWhatItNeeds)
{
    std::istringstream lines(read_file(SOURCE_DIR "/docs/exercises.md"));
    std::string line;
    std::string exercise;
    bool says = true;
    int exercises = 0;
    while (std::getline(lines, line)) {
        if (line.starts_with("## ")) {
            EXPECT_TRUE(says) << exercise << " says nothing of what it needs";
            exercise = line;
            says = false;
            exercises++;
        }
        if (line.starts_with("- Needs: "))
            says = true;
    }
    EXPECT_TRUE(says) << exercise << " says nothing of what it needs";
    EXPECT_GT(exercises, 0);
}

} // namespace
