// The program's entry: parse the command line, start the device, run the
// host loop until the run ends — with the window when a display is there,
// headless otherwise or when asked — and with --reboot start again after a
// device reset.
#include "frontend/banner.h"
#include "frontend/host_loop.h"
#include "frontend/program.h"
#include "frontend/window.h"

int main(int argc, char **argv)
{
    HostOptions options;
    int code = host_program_start(argc, argv, options);
    if (code >= 0)
        return code;
    options.package_pins = DEVSIM_PACKAGE_PINS;
    if (!options.headless && window_available()) {
        code = window_run(options);
    } else {
        if (!options.headless)
            options.headless_reason = banner_headless_reason();
        options.headless = true;
        code = host_run_headless(options);
    }
    return host_program_end(options, code);
}
