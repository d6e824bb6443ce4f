// The project identification text: name, board and clock in megahertz.
#include "sim/project_text.h"

#include <stdio.h>

void project_text_build(char *buffer, uint32_t clock_hz)
{
    int n = snprintf(buffer, PROJECT_TEXT_SIZE, "Zeltrov Demo project [DEMO9S12NE64 : %u.",
                     clock_hz / 1000000u);
    // The fraction of a megahertz, digit by digit, at most five digits and at
    // least one.
    uint32_t remainder = clock_hz % 1000000u;
    uint32_t divisor = 100000u;
    for (int digits = 0; digits < 5 && n < PROJECT_TEXT_SIZE; digits++) {
        n += snprintf(buffer + n, PROJECT_TEXT_SIZE - n, "%u", remainder / divisor);
        remainder %= divisor;
        divisor /= 10;
        if (remainder == 0)
            break;
    }
    if (n < PROJECT_TEXT_SIZE)
        snprintf(buffer + n, PROJECT_TEXT_SIZE - n, "MHz]");
}
