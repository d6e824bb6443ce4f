// The run's seed: one number per run, another in the next run, the same
// again once the host fixes it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sim/run_seed.h"
#include "sim/sim_hooks.h"

namespace {

// The seed a fresh run of this process draws first.
uint32_t seed_of_another_run()
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return 0;
    pid_t child = fork();
    if (child == 0) {
        uint32_t seed = sim_run_seed();
        _exit(write(pipe_ends[1], &seed, sizeof seed) == sizeof seed ? 0 : 1);
    }
    close(pipe_ends[1]);
    uint32_t seed = 0;
    EXPECT_EQ(read(pipe_ends[0], &seed, sizeof seed), (ssize_t)sizeof seed);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    return seed;
}

TEST(RunSeed, EachRunDrawsItsOwnAndKeepsIt)
{
    uint32_t first = seed_of_another_run();
    uint32_t second = seed_of_another_run();
    EXPECT_NE(first, second);
    uint32_t mine = sim_run_seed();
    EXPECT_EQ(sim_run_seed(), mine);
}

TEST(RunSeed, AFixedSeedIsAnsweredFromThenOn)
{
    sim_run_seed();  // drawn already: fixing still wins
    sim_run_seed_fix(0x12345678);
    EXPECT_EQ(sim_run_seed(), 0x12345678u);
    sim_run_seed_fix(0);
    EXPECT_EQ(sim_run_seed(), 0u);
}

TEST(RunSeed, TheEnvironmentFixesItOrIsRefused)
{
    struct Case {
        const char *text;
        bool accepted;
        uint32_t seed;
    } cases[] = {
        {"0", true, 0},
        {"4294967295", true, 0xFFFFFFFF},
        {"0x9abc0000", true, 0x9ABC0000},
        {"010", true, 10},  // decimal, not octal
        {"4294967296", false, 0},
        {"0x100000000", false, 0},
        {"-1", false, 0},
        {" 5", false, 0},
        {"+5", false, 0},
        {"5x", false, 0},
        {"0x", false, 0},
        {"", false, 0},
        {"seed", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("DEVSIM_SEED=\"") + c.text + "\"");
        sim_run_seed_fix(12345);
        setenv(SIM_RUN_SEED_VARIABLE, c.text, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sim_run_seed_setup(), c.accepted);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sim_run_seed(), c.accepted ? c.seed : 12345u);
        if (c.accepted)
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find("not a number from 0 to 4294967295"), std::string::npos);
    }
    unsetenv(SIM_RUN_SEED_VARIABLE);
    sim_run_seed_fix(12345);
    EXPECT_TRUE(sim_run_seed_setup());  // unset: the seed stays as it was
    EXPECT_EQ(sim_run_seed(), 12345u);
}

}  // namespace
