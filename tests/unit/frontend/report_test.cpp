// The host's reading of the device report when the report is malformed: it
// stops at what it cannot read, never reads past the buffer, and keeps what
// came before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/board_state.h"
#include "frontend/report.h"
#include "sim/peripherals.h"

namespace {

// A network status entry: the one entry whose effect is plain to see.
std::vector<uint8_t> status_entry(const std::string &text)
{
    std::vector<uint8_t> e(2 + text.size());
    e[0] = REPORT_NETWORK_STATUS;
    e[1] = (uint8_t)text.size();
    memcpy(e.data() + 2, text.data(), text.size());
    return e;
}

// Reads the bytes from a buffer of exactly their size, so that a read past
// the end is caught; answers the status line afterwards.
std::string status_after(const std::vector<uint8_t> &report)
{
    strcpy(board_state.network_status, "IP before");
    std::vector<uint8_t> exact(report);
    ui_handle_report(exact.data(), (uint16_t)exact.size());
    return board_state.network_status;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ReportReader, MalformedEntriesEndTheReport)
{
    const std::vector<uint8_t> after = status_entry("after") + std::vector<uint8_t>{REPORT_END};
    struct {
        const char *what;
        std::vector<uint8_t> entry;
    } cases[] = {
        {"unknown type", {99, 0}},
        {"short settings", {REPORT_UART1_SETTINGS, 5, 0, 0, 0x4B, 0, 0}},
        {"short transmit data", {REPORT_UART1_DATA, 7, 0, 0, 0, 1, 0, 0, 0}},
        {"short RTS", {REPORT_RTS, 1, 0}},
        {"short ports", std::vector<uint8_t>{REPORT_PORTS, 131} + std::vector<uint8_t>(131, 0)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(status_after(c.entry + after), "IP before") << c.what;
        // What came before the bad entry is kept.
        EXPECT_EQ(status_after(status_entry("first") + c.entry + after), "IP first") << c.what;
    }
    board_state.ports_changed = false;
    status_after(std::vector<uint8_t>{REPORT_PORTS, 131} + std::vector<uint8_t>(131, 0xFF));
    EXPECT_FALSE(board_state.ports_changed);
}

TEST(ReportReader, EntriesReachingPastTheBufferAreNotRead)
{
    // An entry longer than what is left, and a header cut off at the end.
    EXPECT_EQ(status_after({REPORT_NETWORK_STATUS, 200, 'a', 'b'}), "IP before");
    EXPECT_EQ(status_after(status_entry("whole") + std::vector<uint8_t>{REPORT_NETWORK_STATUS}),
              "IP whole");
    // A report that fills the buffer without an end mark.
    EXPECT_EQ(status_after(status_entry("full")), "IP full");
}

TEST(ReportReader, TransmitDataWithABadCountOrBufferIsSkipped)
{
    // A count beyond the collection buffer, and a buffer reference that names
    // no UART: nothing is written, and the next entry is still read.
    const std::vector<uint8_t> too_many = {REPORT_UART1_DATA, 9, 0, 0, 0x27, 0x11, 0, 0, 0, 1, 0};
    const std::vector<uint8_t> no_buffer = {REPORT_UART1_DATA, 9, 0, 0, 0, 4, 0, 0, 0, 7, 0};
    EXPECT_EQ(status_after(too_many + status_entry("next")), "IP next");
    EXPECT_EQ(status_after(no_buffer + status_entry("next")), "IP next");
}

TEST(ReportReader, AChangedStatusLineIsAlsoWrittenToStandardError)
{
    std::vector<uint8_t> leased = status_entry("192.168.0.105 : 02-00-00-00-00-03 (Resolved)");
    testing::internal::CaptureStderr();
    status_after(leased);
    ui_handle_report(leased.data(), (uint16_t)leased.size());  // the same again: no line
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "devsim: IP 192.168.0.105 : 02-00-00-00-00-03 (Resolved)\n");
}

// What the host clears after a report: every entry up to the end mark, or
// the whole buffer when the entries reach its end.
TEST(ReportReader, LengthCoversTheEntriesUpToTheEndMark)
{
    const std::vector<uint8_t> two = status_entry("ab") + status_entry("cde");
    struct {
        const char *what;
        std::vector<uint8_t> report;
        uint32_t length;
    } cases[] = {
        {"empty", {REPORT_END, 0, 0}, 0},
        {"two entries", two + std::vector<uint8_t>{REPORT_END, 0}, 9},
        {"entries up to the end", two, 9},
        {"an entry longer than what is left", {REPORT_NETWORK_STATUS, 200, 'a', 0}, 4},
        {"a type byte in the last place", status_entry("ab") + std::vector<uint8_t>{REPORT_PORTS}, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sim_report_length(c.report.data(), (uint32_t)c.report.size()), c.length)
            << c.what;
}

}  // namespace
