// The preload libraries refuse a setting that they can't use, so that a
// test that sets one fails instead of passing with nothing tested.
#include "runner.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

struct Setting {
    const char *name;
    std::vector<std::string> env;
    std::string err;
};

void
PrintTo(const Setting &setting, std::ostream *os)
{
    *os << setting.name;
}

class Refused : public ::testing::TestWithParam<Setting> {};

// baretally starts two threads and touches no semaphore; every setting
// here would otherwise let it run and print its total.
TEST_P(Refused, WithAMessageAndStatus125)
{
    RunResult r = run(BARETALLY, injected(GetParam().env));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 125);
    EXPECT_EQ(r.err, GetParam().err);
}

const std::string numbers = "positive error numbers, separated by commas";
const std::string stops = "a list of after_sem_open, before_sem_unlink and after_sem_unlink";

INSTANTIATE_TEST_SUITE_P(
    Injector, Refused,
    ::testing::Values(
        Setting{"unknown_call",
                {"FAIL_CALL=bogus"},
                "inject: FAIL_CALL must be a call that it can fail, not 'bogus'\n"},
        Setting{"at_zero",
                {"FAIL_CALL=pthread_create", "FAIL_AT=0"},
                "inject: FAIL_AT must be a positive number, not '0'\n"},
        Setting{"at_negative",
                {"FAIL_CALL=pthread_create", "FAIL_AT=-1"},
                "inject: FAIL_AT must be a positive number, not '-1'\n"},
        Setting{"at_not_a_number",
                {"FAIL_CALL=pthread_create", "FAIL_AT=abc"},
                "inject: FAIL_AT must be a positive number, not 'abc'\n"},
        Setting{"at_beyond_the_calls",
                {"FAIL_CALL=pthread_create", "FAIL_AT=3"},
                "inject: FAIL_CALL=pthread_create never failed: no call 3 of it was made\n"},
        Setting{"errno_zero",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO=0"},
                "inject: FAIL_ERRNO must be " + numbers + ", not '0'\n"},
        Setting{"errno_not_a_number",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO=abc"},
                "inject: FAIL_ERRNO must be " + numbers + ", not 'abc'\n"},
        Setting{"errno_empty",
                {"FAIL_CALL=pthread_create", "FAIL_ERRNO="},
                "inject: FAIL_ERRNO must be " + numbers + ", not ''\n"},
        Setting{"dispatch_value_not_a_number",
                {"INJECT_DISPATCH_VALUE=abc"},
                "inject: INJECT_DISPATCH_VALUE must be a number of 0 or more, not 'abc'\n"},
        Setting{"hold_not_a_path",
                {"INJECT_HOLD_UNLINK=go"},
                "inject: INJECT_HOLD_UNLINK must be an absolute path, not 'go'\n"},
        Setting{"unknown_stop",
                {"INJECT_STOP=1"},
                "inject: INJECT_STOP must be " + stops + ", not '1'\n"}),
    [](const auto &p) { return std::string(p.param.name); });

// The watch library's record is never written through a symbolic link,
// and one that can't be opened ends the run before it starts.
TEST(WatchRecord, ThroughALinkOrUnopenableIsRefused)
{
    char folder[] = "/tmp/syncdemos-watch-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string target = std::string(folder) + "/target";
    std::string link = std::string(folder) + "/record";
    std::FILE *f = std::fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const std::string &record : {link, std::string(folder) + "/no/such/folder"}) {
        SCOPED_TRACE(record);
        Observed o = observe(BARETALLY, {}, record);
        EXPECT_EQ(o.result.exit_status, 125);
        EXPECT_EQ(o.result.out, "");
        EXPECT_TRUE(o.result.err.starts_with("watch: can't open the record " + record + ": "))
            << o.result.err;
    }
    EXPECT_EQ(read_file(target), "");
    unlink(link.c_str());
    unlink(target.c_str());
    rmdir(folder);
}

} // namespace
