// What the fuzz targets share: a reader over the fuzzer's input and a
// scratch directory for the files the host's readers open.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// The input, taken from the front; past its end every read answers 0.
struct FuzzInput {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    FuzzInput(const uint8_t *bytes, size_t length) : data(bytes), size(length) {}
    size_t left() const { return size - at; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t word() { return (uint16_t)(byte() << 8 | byte()); }
    uint32_t long_word() { return (uint32_t)word() << 16 | word(); }
    // Up to n bytes; *got says how many there were.
    const uint8_t *take(size_t n, size_t *got)
    {
        *got = n < left() ? n : left();
        const uint8_t *p = data + at;
        at += *got;
        return p;
    }
};

// A directory of this process's own, made on first use (in /dev/shm when
// there is one: the targets write a file for every input) and removed at
// exit.
const std::string &fuzz_directory();
void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);

// A fault the target found itself (a broken invariant): the fuzzer reports it
// as a crash.
[[noreturn]] void fuzz_fault(const char *what);

#endif
