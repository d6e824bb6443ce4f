// The host side of the device report.
#ifndef FRONTEND_REPORT_H
#define FRONTEND_REPORT_H

#include <cstdint>

// Walks the entries of one tick's report and acts on each.
void ui_handle_report(const uint8_t *report, uint16_t size);

#endif
