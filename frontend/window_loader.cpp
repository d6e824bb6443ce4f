// window_available and window_run: the window module is loaded here, when a
// display is there.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/window.h"
#include "frontend/window_module.h"
#include "sim/files.h"

static decltype(&window_module_run) module_run;

bool window_available()
{
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        return false;
    // Beside the program in the build directory; in PREFIX/lib/devsim when
    // installed.
    std::string path = sim_program_directory() + "/" WINDOW_MODULE_FILE;
    if (access(path.c_str(), F_OK) != 0)
        path = sim_program_directory() + "/../lib/devsim/" WINDOW_MODULE_FILE;
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "devsim: no window: %s; running headless\n", dlerror());
        return false;
    }
    auto available = (decltype(&window_module_available))dlsym(module, "window_module_available");
    module_run = (decltype(&window_module_run))dlsym(module, "window_module_run");
    if (!available || !module_run) {
        fprintf(stderr, "devsim: no window: %s is not devsim's window module; running headless\n",
                path.c_str());
        return false;
    }
    return available();
}

int window_run(const HostOptions &options)
{
    return module_run(options);
}
