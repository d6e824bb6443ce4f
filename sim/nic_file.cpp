#include "sim/nic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/files.h"

int nic_saved_index = -1;
static bool nic_file_in_use = false;

int nic_file_load(void)
{
    nic_file_in_use = true;
    nic_saved_index = -1;
    FILE *file = fopen(sim_file_path("NIC.ini").c_str(), "rb");
    if (!file)
        return nic_saved_index;
    int byte = fgetc(file);
    fclose(file);
    if (byte != EOF && byte >= '0')
        nic_saved_index = byte - '0';
    return nic_saved_index;
}

void nic_file_choose(int index)
{
    nic_file_in_use = true;
    nic_saved_index = index;
}

void nic_file_save(void)
{
    if (!nic_file_in_use)
        return;
    // One byte holds indexes up to 255 - '0'; a larger one is saved as none.
    unsigned char byte = 0;
    if (nic_saved_index >= 0 && nic_saved_index <= 255 - '0')
        byte = (unsigned char)('0' + nic_saved_index);
    std::string path = sim_file_path("NIC.ini");
    FILE *file = fopen(path.c_str(), "wb");
    bool written = file && fputc(byte, file) != EOF;
    int error = errno;
    if (file && fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written)
        fprintf(stderr, "devsim: cannot write %s: %s; the interface choice is not kept\n",
                path.c_str(), strerror(error));
}
