// The picture reader: the input is a bitmap file, read and decoded.
#include <cairo.h>

#include <string>

#include "draw/bmp.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"

int fuzz_bmp(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz_directory() + "/picture.bmp";
    fuzz_write_file(path, data, size);
    cairo_surface_t *picture = bmp_load(path);
    if (picture) {
        cairo_surface_flush(picture);
        if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS)
            fuzz_fault("the picture is a broken surface");
        cairo_surface_destroy(picture);
    }
    return 0;
}
