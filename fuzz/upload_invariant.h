// What an upload may change in the flash file system: its target and no
// other file. The targets are every name the input could have written or
// deleted (see upload_targets), wherever in the input; every other stored
// file must come out as it was, no file may appear under another name, and
// no write may be left open.
#ifndef FUZZ_UPLOAD_INVARIANT_H
#define FUZZ_UPLOAD_INVARIANT_H

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "hw/flash_fs.h"

typedef std::map<char, std::string> FlashFiles;

inline FlashFiles flash_files()
{
    FlashFiles files;
    uint16_t length;
    uint8_t type;
    for (uint16_t f = fs_find_next(0, &length, &type); f; f = fs_find_next(f, &length, &type)) {
        std::string data(length, 0);
        fs_read(f, 0, (uint8_t *)data.data(), length);
        files[fs_granule_char(f)] = std::string(1, (char)type) + data;
    }
    return files;
}

// The granule names the input names after any of the commands. FTP's
// name follows "STOR " or "DELE " (in any case); the web server takes a
// request that starts with "POST" as an upload to the name after the first
// "/" of its line, whatever comes between.
inline std::set<char> upload_targets(const uint8_t *data, size_t size)
{
    std::set<char> targets;
    auto target = [&](size_t at) {
        if (at < size)
            targets.insert(fs_granule_char(fs_file_address((char)data[at])));
    };
    for (const char *command : {"stor ", "dele "}) {
        size_t n = strlen(command);
        for (size_t at = 0; at + n < size; at++) {
            size_t i = 0;
            while (i < n && tolower(data[at + i]) == command[i])
                i++;
            if (i == n)
                target(at + n);
        }
    }
    for (size_t at = 0; at + 4 < size; at++) {
        if (memcmp(data + at, "POST", 4) != 0)
            continue;
        size_t slash = at + 4;
        while (slash < size && data[slash] != '/' && data[slash] != '\r' && data[slash] != '\n')
            slash++;
        if (slash < size && data[slash] == '/')
            target(slash + 1);
    }
    return targets;
}

inline void check_uploads(const FlashFiles &before, const uint8_t *data, size_t size)
{
    std::set<char> targets = upload_targets(data, size);
    FlashFiles after = flash_files();
    for (const auto &f : before)
        if (!targets.count(f.first) && (!after.count(f.first) || after.at(f.first) != f.second))
            fuzz_fault("an upload changed a file that was not its target");
    for (const auto &f : after)
        if (!before.count(f.first) && !targets.count(f.first))
            fuzz_fault("a file appeared that no upload named");
    uint16_t probe = fs_file_address('T');
    if (fs_open(probe, 0) != FS_OPENED)
        fuzz_fault("a file write was left open after every connection ended");
    fs_cancel(probe);
}

#endif
