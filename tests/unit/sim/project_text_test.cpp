/*
 * Checks the project text built from a clock rate in hertz.
 */
#include <gtest/gtest.h>

#include "sim/project_text.h"

TEST(ProjectText, ClockInMegahertz)
{
    // At least one decimal is shown, further trailing zeros are dropped, and digits after the
    // fifth are cut, not rounded: 12345678 gives 12.34567.
    struct { uint32_t hz; const char *text; } cases[] = {
        {50000000, "Zeltrov Demo project [DEMO9S12NE64 : 50.0MHz]"},
        {25000000, "Zeltrov Demo project [DEMO9S12NE64 : 25.0MHz]"},
        {24576000, "Zeltrov Demo project [DEMO9S12NE64 : 24.576MHz]"},
        {12345678, "Zeltrov Demo project [DEMO9S12NE64 : 12.34567MHz]"},
    };
    for (const auto &c : cases) {
        char buffer[PROJECT_TEXT_SIZE] = "PROJECT";
        project_text_build(buffer, c.hz);
        EXPECT_STREQ(buffer, c.text) << c.hz;
    }
}
