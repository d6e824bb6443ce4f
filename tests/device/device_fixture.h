// Boots the whole firmware in-process through the simulation entry.
#ifndef TESTS_DEVICE_FIXTURE_H
#define TESTS_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/start.h"
#include "sim/files.h"
#include "sim/project_text.h"
#include "sim/run_seed.h"
#include "sim/sim_event.h"
#include "tests/support/temp_dir.h"

class Device : public ::testing::Test {
protected:
    char project[PROJECT_TEXT_SIZE] = "PROJECT";
    // The run's seed: fixed, so that the device makes the same choices
    // (initial sequence numbers, its first local port) in every run.
    uint32_t run_seed = 0;
    uint8_t report[10000] = {};

    void SetUp() override
    {
        sim_run_seed_fix(run_seed);
        sim_set_directory(directory);
        sim_firmware_attach(&app_firmware);
        SimEventData start = {{nullptr, project, nullptr}};
        ASSERT_EQ(sim_event(SIM_START, &start), 0);
    }

    // One tick; a written report is kept in last_report and the answer is
    // then 0, so that only the two reset results stand out.
    int32_t tick()
    {
        SimEventData data = {{report, nullptr, nullptr}};
        int32_t result = sim_event(SIM_TICK, &data);
        if (result == 1) {
            memcpy(last_report, report, sizeof report);
            memset(report, 0, sizeof report);
            return 0;
        }
        return result;
    }

    uint8_t last_report[10000] = {};

    TempDir temp{"device"};
    std::string directory = temp.path();
};

#endif
