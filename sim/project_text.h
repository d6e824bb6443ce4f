// The project identification text shown in the window title and the panel.
#ifndef SIM_PROJECT_TEXT_H
#define SIM_PROJECT_TEXT_H

#include <stddef.h>
#include <stdint.h>

#define PROJECT_TEXT_SIZE 100
// The clock named in the text: the PLL output.
#define PROJECT_CLOCK_HZ 50000000u

// Writes the text for a clock of the given frequency into a buffer of
// PROJECT_TEXT_SIZE characters.
void project_text_build(char *buffer, uint32_t clock_hz);

#endif
