/*
 * Lets a test declare expected kernel reports and fails it for any other report. ExpectReport adds
 * entries to a list guarded by mu_. OnReport, called for each report, marks the first unseen
 * matching entry or else fails the test. ShutdownAndCheck runs once, shuts the kernel down, then
 * fails the test for each expectation no report matched.
 */
#include "simtest.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace kwsim::test {

void SimTest::ExpectReport(ReportKind kind, const std::string& fragment)
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    expected_.push_back({kind, fragment});
}

int SimTest::ExpectedReportsSeen()
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    int n = 0;
    for (auto& e : expected_) n += e.seen;
    return n;
}

void SimTest::OnReport(const Report& report)
{
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    for (auto& e : expected_) {
        // Each expectation absorbs one report, so two identical reports need two ExpectReport
        // calls; matching is by kind and substring of the text.
        if (!e.seen && e.kind == report.kind && report.text.find(e.fragment) != std::string::npos) {
            e.seen = true;
            return;
        }
    }
    ADD_FAILURE() << "simulated kernel, " << ReportKindName(report.kind) << ": " << report.text;
}

void SimTest::PrintSeed()
{
    // The run replays exactly under the same seed (baton schedule).
    fprintf(stderr, "[kwsim] the test failed under seed %" PRIu64 " (%s schedule): KWSIM_SEED=%" PRIu64
            " replays it\n", Seed(), CurrentSchedule() == Schedule::Baton ? "baton" : "free", Seed());
}

void SimTest::ShutdownAndCheck()
{
    // Guarded so a test may call it early and the later call from TearDown does nothing.
    if (shutDown_) return;
    shutDown_ = true;
    // KWSIM_DIGEST=1: each test's schedule fingerprint, to compare two runs of one seed.
    if (const char* env = getenv("KWSIM_DIGEST"); env && *env && *env != '0') {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        fprintf(stderr, "[kwsim] digest %s.%s seed %" PRIu64 ": %016" PRIx64 " at %" PRId64 "\n",
                info ? info->test_suite_name() : "?", info ? info->name() : "?", Seed(), ScheduleDigest(), Now());
    }
    // Shutdown comes before the check because reports made while shutting down, such as leaks, may
    // be the ones a test expected.
    Shutdown();
    std::lock_guard<kwsim::HostMutex> lk(mu_);
    for (auto& e : expected_)
        if (!e.seen) ADD_FAILURE() << "expected " << ReportKindName(e.kind) << " report containing \"" << e.fragment << "\" did not come";
}

}  // namespace kwsim::test
