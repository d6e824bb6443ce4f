#include "sim/files.h"

static std::string working_directory = ".";

void sim_set_directory(const std::string &directory)
{
    working_directory = directory.empty() ? "." : directory;
}

std::string sim_file_path(const char *name)
{
    return working_directory + "/" + name;
}
