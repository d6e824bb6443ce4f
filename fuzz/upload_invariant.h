// What an upload may change in the flash file system: its target and no
// other file. The targets are every name the input could have written or
// deleted (after "POST /", "STOR " or "DELE ", in any case, wherever in the
// input); every other stored file must come out as it was, no file may
// appear under another name, and no write may be left open.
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

// The granule names the input names after any of the commands.
inline std::set<char> upload_targets(const uint8_t *data, size_t size)
{
    static const char *const commands[] = {"post /", "stor ", "dele "};
    std::set<char> targets;
    for (const char *command : commands) {
        size_t n = strlen(command);
        for (size_t at = 0; at + n < size; at++) {
            size_t i = 0;
            while (i < n && tolower(data[at + i]) == command[i])
                i++;
            if (i == n)
                targets.insert(fs_granule_char(fs_file_address((char)data[at + n])));
        }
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
