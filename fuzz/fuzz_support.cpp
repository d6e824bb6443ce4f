/*
 * Keeps one scratch directory for the process, made when first asked for, and ends the process on
 * any fault.
 */
#include "fuzz/fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static std::string scratch;

static void remove_scratch()
{
    std::string command = "rm -rf '" + scratch + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "fuzz: could not remove %s\n", scratch.c_str());
}

const std::string &fuzz_directory()
{
    if (scratch.empty()) {
        struct stat status;
        std::string base = stat("/dev/shm", &status) == 0 && access("/dev/shm", W_OK) == 0
                               ? "/dev/shm"
                               : "/tmp";
        std::string templ = base + "/devsim-fuzz-XXXXXX";
        // mkdtemp writes the final name over the X's in place; scratch is set only once that
        // succeeded.
        if (!mkdtemp(&templ[0]))
            fuzz_fault("no scratch directory");
        scratch = templ;
        atexit(remove_scratch);
    }
    return scratch;
}

void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    // Buffered bytes may fail to reach the file until fclose, so its result counts too.
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        fuzz_fault("cannot write a scratch file");
}

void fuzz_fault(const char *what)
{
    fprintf(stderr, "fuzz: %s\n", what);
    // abort skips the atexit handlers, so the scratch directory stays behind after a fault.
    abort();
}
