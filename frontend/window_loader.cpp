// window_available and window_run: the window module is loaded here, when a
// display is there.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/window.h"
#include "frontend/window_module.h"

static decltype(&window_module_run) module_run;

// The directory the running program is in.
static std::string program_directory()
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string program(path, (size_t)length);
    return program.substr(0, program.rfind('/'));
}

bool window_available()
{
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
        return false;
    std::string path = program_directory() + "/" WINDOW_MODULE_FILE;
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
