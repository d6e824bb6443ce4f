// The monitor protocol: the input is what a client sends, split into lines;
// each line runs through the request table of a device started once per
// process, and every answer must be one JSON object saying ok or not.
#include <nlohmann/json.hpp>
#include <string>

#include "frontend/host_loop.h"
#include "frontend/monitor_commands.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"

int fuzz_monitor(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        HostOptions options;
        options.directory = fuzz_directory();
        options.net.kind = NET_NONE;
        host_start(options);
        monitor_commands_start();
        started = true;
    }
    std::string input((const char *)data, size);
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        // A screenshot would write wherever the line says, and its text
        // drawing loads the font caches, which stay for the process.
        nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
        if (request.is_object() && request.value("cmd", nlohmann::json()) == "screenshot")
            continue;
        std::string reply = monitor_request(line);
        if (reply.empty())
            continue;  // a step or quit: its reply comes at the end
        nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
        if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
            fuzz_fault("a reply that is no reply object");
        if (answer["ok"] == false && !answer["error"].is_string())
            fuzz_fault("an error reply without its error");
    }
    // The next input starts without a reply outstanding.
    monitor_commands_end(0);
    return 0;
}
