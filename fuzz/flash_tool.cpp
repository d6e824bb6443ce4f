// devsim-flash's commands on a fuzzed image: the input chooses the command,
// the name and the arguments (a file to store, addresses for params), and
// the rest is the image (or no image at all). What a command writes to
// standard output goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "tools/devsim_flash.h"

namespace {

std::string text_of(FuzzInput &in, size_t limit)
{
    size_t got;
    const uint8_t *bytes = in.take(in.byte() % (limit + 1), &got);
    return std::string((const char *)bytes, got);
}

}  // namespace

int fuzz_flash_tool(const uint8_t *data, size_t size)
{
    static const char *const commands[] = {"ls", "show", "get", "rm", "put", "params", "put"};
    static const char *const options[] = {"--mac", "--ip", "--mask", "--gw", "--dns", "--type",
                                          "--page", "--force"};
    const std::string &directory = fuzz_directory();
    const std::string image = directory + "/image", input = directory + "/input.htm",
                      output = directory + "/output";
    FuzzInput in(data, size);
    uint8_t choice = in.byte();
    std::vector<std::string> args = {"devsim-flash", image,
                                     commands[(choice & 0x7F) % (sizeof commands / sizeof *commands)]};
    const std::string command = args[2];  // a copy: args grows below
    if (command == "get" || command == "rm" || command == "put")
        args.push_back(text_of(in, 2));
    if (command == "get")
        args.push_back(output);
    if (command == "put") {
        size_t got;
        const uint8_t *file = in.take(in.word() % 16384, &got);
        fuzz_write_file(input, file, got);
        args.push_back(input);
    }
    uint8_t extra = in.byte() % 4;
    for (uint8_t i = 0; i < extra; i++) {
        args.push_back(options[in.byte() % (sizeof options / sizeof *options)]);
        args.push_back(text_of(in, 24));
    }
    unlink(image.c_str());
    if (!(choice & 0x80)) {
        size_t got;
        const uint8_t *bytes = in.take(in.left(), &got);
        fuzz_write_file(image, bytes, got);
    }
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // Listings and file contents go to /dev/null for the command's time.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    devsim_flash_main((int)args.size(), argv.data());
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return 0;
}
