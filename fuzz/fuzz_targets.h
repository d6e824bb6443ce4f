// The fuzz targets, one per input surface. Each takes one input and answers
// 0; a fault aborts. The libFuzzer programs (fuzz_main.cpp) and the replay of
// the regression inputs (a unit test) call the same routines.
#ifndef FUZZ_FUZZ_TARGETS_H
#define FUZZ_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

int fuzz_frames(const uint8_t *data, size_t size);
int fuzz_tcp_stream(const uint8_t *data, size_t size);
int fuzz_flash_image(const uint8_t *data, size_t size);
int fuzz_flash_tool(const uint8_t *data, size_t size);
int fuzz_port_script(const uint8_t *data, size_t size);
int fuzz_capture_file(const uint8_t *data, size_t size);
int fuzz_nic_file(const uint8_t *data, size_t size);
int fuzz_bmp(const uint8_t *data, size_t size);
int fuzz_report(const uint8_t *data, size_t size);
int fuzz_monitor(const uint8_t *data, size_t size);
int fuzz_http(const uint8_t *data, size_t size);
int fuzz_ftp(const uint8_t *data, size_t size);
int fuzz_telnet(const uint8_t *data, size_t size);
int fuzz_smtp(const uint8_t *data, size_t size);
int fuzz_dhcp(const uint8_t *data, size_t size);
int fuzz_dns(const uint8_t *data, size_t size);
int fuzz_netbios(const uint8_t *data, size_t size);
int fuzz_serial_cli(const uint8_t *data, size_t size);

#endif
