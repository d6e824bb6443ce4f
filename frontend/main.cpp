// The program's entry: parse the command line, start the device, run the
// host loop until the run ends — with the window when a display is there,
// headless otherwise or when asked.
#include "frontend/program.h"
#include "frontend/window.h"

int main(int argc, char **argv)
{
    HostOptions options;
    int code = host_program_start(argc, argv, options);
    if (code >= 0)
        return code;
    if (!options.headless && window_available())
        return window_run(options);
    return host_run_headless(options);
}
