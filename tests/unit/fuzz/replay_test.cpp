// Every input that ever made a fuzz target fail, and the seeds of its
// corpus, replayed through the same routine the fuzzer calls. One test per
// target: each runs in a process of its own, as a fuzzer does.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace {

// The files of a directory, in name order; none when it is missing.
std::vector<std::string> files_in(const std::string &directory)
{
    std::vector<std::string> paths;
    if (DIR *listing = opendir(directory.c_str())) {
        while (struct dirent *entry = readdir(listing))
            if (entry->d_name[0] != '.')
                paths.push_back(directory + "/" + entry->d_name);
        closedir(listing);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

void replay(const char *target, int (*entry)(const uint8_t *, size_t))
{
    size_t inputs = 0;
    for (const char *kind : {"regressions", "corpus"}) {
        for (const std::string &path :
             files_in(std::string(FUZZ_SOURCE_DIR) + "/" + kind + "/" + target)) {
            SCOPED_TRACE(path);
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            EXPECT_EQ(entry(bytes.data(), bytes.size()), 0);
            inputs++;
        }
    }
    // Every target has seeds: an empty replay means the directories moved.
    EXPECT_GT(inputs, 0u) << target;
}

}  // namespace

#define REPLAY(target) \
    TEST(FuzzReplay, target) { replay(#target, fuzz_##target); }

REPLAY(frames)
REPLAY(tcp_stream)
REPLAY(flash_image)
REPLAY(flash_tool)
REPLAY(port_script)
REPLAY(capture_file)
REPLAY(nic_file)
REPLAY(bmp)
REPLAY(report)
REPLAY(monitor)
REPLAY(http)
REPLAY(ftp)
REPLAY(telnet)
REPLAY(smtp)
REPLAY(dhcp)
REPLAY(dns)
REPLAY(netbios)
REPLAY(serial_cli)
