// The rule for wrong logins on the kernel's ticks: sequences of tries by
// peers and the wait each refusal gets, and the answers held until due.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/heap.h"
#include "kernel/kernel.h"
#include "services/http.h"
#include "services/login_guard.h"

namespace {

char stored_user[8] = {'A', 'D', 'M', 'I', 'N', '&', ' ', ' '};
char stored_password[8] = {'s', 'e', 'c', 'r', 'e', 't', '&', ' '};

const TaskEntry tasks[] = {
    {"Guard", task_login_guard, 0, TASK_DELAY_RESERVED, 0, TASK_WAITING},
    {0, 0, 0, 0, 0, 0},
};
const char task_letters[] = {1, 'G', 0, 0};

class Guard : public ::testing::Test {
protected:
    void SetUp() override
    {
        heap_init(heap_config, heap_area);
        kernel_start(tasks, task_letters, 0);
        http_set_login(stored_user, stored_password);
    }

    static void pass(uint32_t ticks)
    {
        for (uint32_t i = 0; i < ticks; i++) {
            kernel_tick();
            kernel_schedule();
        }
    }

    // A try of the peer (null: the serial line); answers its wait in ticks.
    static uint16_t attempt(const uint8_t *peer, bool right)
    {
        char text[32];
        snprintf(text, sizeof text, "%s", right ? "ADMIN:secret&" : "ADMIN:guess&");
        return login_guard_check(peer, text, CRED_USER | CRED_PASSWORD | CRED_SPLIT);
    }
};

const uint8_t peer_a[4] = {192, 168, 0, 10};
const uint8_t peer_b[4] = {192, 168, 0, 11};

struct Try {
    int after;  // seconds since the try before
    char who;   // 'A', 'B', or 'S' for the serial line
    bool right;
    int wait;  // seconds before the refusal; 0: let in
};

struct Sequence {
    const char *name;
    std::vector<Try> tries;
};

std::ostream &operator<<(std::ostream &out, const Sequence &s)
{
    return out << s.name;
}

const Sequence sequences[] = {
    {"DoublingUpToTheCap", {{0, 'A', false, 2}, {2, 'A', false, 4}, {4, 'A', false, 8},
                            {8, 'A', false, 16}}},
    {"FiveInARowLockOutForFiveMinutes",
     {{0, 'A', false, 2}, {2, 'A', false, 4}, {4, 'A', false, 8}, {8, 'A', false, 16},
      {16, 'A', false, 16}, {16, 'A', true, 2}, {283, 'A', true, 2}, {1, 'A', true, 0},
      {0, 'A', false, 2}}},
    {"AfterALockOutEachWrongTryLocksAgain",
     {{0, 'A', false, 2}, {2, 'A', false, 4}, {4, 'A', false, 8}, {8, 'A', false, 16},
      {16, 'A', false, 16}, {300, 'A', false, 16}, {16, 'A', true, 2}, {284, 'A', true, 0}}},
    {"ARightLoginClearsTheCount",
     {{0, 'A', false, 2}, {2, 'A', false, 4}, {4, 'A', true, 0}, {0, 'A', false, 2}}},
    // Nothing is learnt from a try during a wait: it is not counted.
    {"TriesDuringAWaitAreRefusedUnchecked",
     {{0, 'A', false, 2}, {1, 'A', true, 2}, {0, 'A', false, 2}, {1, 'A', false, 4}}},
    {"PeersAndTheSerialLineCountApart",
     {{0, 'A', false, 2}, {0, 'B', false, 2}, {0, 'S', false, 2}, {0, 'B', true, 2},
      {2, 'A', false, 4}, {0, 'S', true, 0}, {0, 'S', false, 2}, {0, 'B', true, 0}}},
    {"AQuietPeerStartsAfresh",
     {{0, 'A', false, 2}, {2, 'A', false, 4}, {4 + 899, 'A', false, 8}, {8 + 901, 'A', false, 2}}},
};

class GuardSequence : public Guard, public ::testing::WithParamInterface<Sequence> {};

TEST_P(GuardSequence, EachTryWaitsAsTheRuleSays)
{
    int step = 0;
    for (const Try &t : GetParam().tries) {
        pass((uint32_t)t.after * TICKS_PER_SECOND);
        const uint8_t *peer = t.who == 'A' ? peer_a : t.who == 'B' ? peer_b : nullptr;
        EXPECT_EQ(attempt(peer, t.right), t.wait * TICKS_PER_SECOND) << "try " << step;
        step++;
    }
}

INSTANTIATE_TEST_SUITE_P(Rule, GuardSequence, ::testing::ValuesIn(sequences),
                         [](const ::testing::TestParamInfo<Sequence> &info) {
                             return std::string(info.param.name);
                         });

// The table of peers is fixed: a new peer takes the record whose wait ended
// first, and a peer locked out right now keeps its record.
TEST_F(Guard, ANewPeerTakesTheOldestRecordButNotALockedOne)
{
    for (int i = 0; i < LOGIN_LOCK_FAILURES; i++) {
        attempt(peer_a, false);
        pass(16 * TICKS_PER_SECOND);
    }
    uint8_t others[LOGIN_GUARD_PEERS][4];
    for (uint8_t i = 0; i < LOGIN_GUARD_PEERS; i++) {
        const uint8_t address[4] = {10, 0, 0, (uint8_t)(i + 1)};
        memcpy(others[i], address, 4);
        EXPECT_EQ(attempt(others[i], false), 2 * TICKS_PER_SECOND) << (int)i;
        pass(1);
    }
    pass(2 * TICKS_PER_SECOND);
    // The first of the others gave way to the last; the rest are kept.
    EXPECT_EQ(attempt(peer_a, true), 2 * TICKS_PER_SECOND);  // still locked out
    EXPECT_EQ(attempt(others[1], false), 4 * TICKS_PER_SECOND);
    EXPECT_EQ(attempt(others[LOGIN_GUARD_PEERS - 1], false), 4 * TICKS_PER_SECOND);
    EXPECT_EQ(attempt(others[0], false), 2 * TICKS_PER_SECOND);
}

// Credentials a service refuses before the check count as a wrong try.
TEST_F(Guard, AFailureFoundByTheServiceCountsLikeAWrongLogin)
{
    EXPECT_EQ(login_guard_failed(peer_a), 2 * TICKS_PER_SECOND);
    pass(2 * TICKS_PER_SECOND);
    EXPECT_EQ(attempt(peer_a, false), 4 * TICKS_PER_SECOND);
}

std::vector<std::pair<uint32_t, uint8_t>> answered;  // tick and tag

void record_answer(uint8_t tag)
{
    answered.push_back({tick_count, tag});
    if (tag == 7)  // holds anew from its own call
        login_guard_hold(5, record_answer, 8);
}

TEST_F(Guard, HeldAnswersComeAtTheirTickUnlessReleased)
{
    answered.clear();
    ASSERT_EQ(login_guard_hold(30, record_answer, 1), 1);
    ASSERT_EQ(login_guard_hold(10, record_answer, 2), 1);
    ASSERT_EQ(login_guard_hold(20, record_answer, 3), 1);
    ASSERT_EQ(login_guard_hold(20, record_answer, 7), 1);
    login_guard_release(record_answer, 3);
    pass(50);
    std::vector<std::pair<uint32_t, uint8_t>> expected = {{10, 2}, {20, 7}, {25, 8}, {30, 1}};
    EXPECT_EQ(answered, expected);

    // Room for LOGIN_GUARD_HOLDS answers at a time.
    for (uint8_t i = 0; i < LOGIN_GUARD_HOLDS; i++)
        EXPECT_EQ(login_guard_hold(5, record_answer, i), 1);
    EXPECT_EQ(login_guard_hold(5, record_answer, 99), 0);
    pass(5);
    EXPECT_EQ(answered.size(), expected.size() + LOGIN_GUARD_HOLDS);
    EXPECT_EQ(login_guard_hold(5, record_answer, 99), 1);
}

}  // namespace
