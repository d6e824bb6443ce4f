// Texts about the device that the command line and the web pages show.
#ifndef APP_DEVICE_TEXT_H
#define APP_DEVICE_TEXT_H

#define DEVICE_VERSION_TEXT "V1.3.005"

// From the working set's MAC address: bytes 3 to 6 as one 32-bit number,
// "-", bytes 1 and 2 as one 16-bit number, both in decimal.
char *serial_number_text(char *buffer);
// The operating time: days, " Days ", hours, ":", minutes and seconds with
// two digits each.
char *uptime_text(char *buffer);

#endif
