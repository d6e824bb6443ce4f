/*
 * Draws shapes, text and pictures with cairo into one in-memory image. A single file-wide context
 * carries the scale, so callers give board pixels and cairo turns them into image pixels. The
 * drawing calls change that shared context without locking, so the caller must hold the recursive
 * canvas lock and have created the canvas. Repainting is tracked as two bounding rectangles: what
 * must be drawn anew, kept under the canvas lock, and what must be shown anew, kept under a mutex
 * of its own. Each grows by union until a take call hands it over and empties it.
 */
#include "draw/canvas.h"

#include <algorithm>
#include <cmath>

namespace {

// The default values mean that there is no canvas. canvas_destroy assigns them again, which also
// forgets a pending redraw.
struct Canvas {
    cairo_surface_t *surface = nullptr;
    cairo_t *cr = nullptr;
    int width = 0, height = 0;  // in board pixels
    double scale = 1;           // image pixels per board pixel
    // Main thread only: what the board must draw anew.
    CanvasRect invalid = {0, 0, 0, 0};
    // Stays set once one invalidation asked for erasing, until canvas_take_invalid hands it over.
    bool erase = false;
};

Canvas canvas;
std::recursive_mutex draw_lock;
// Any thread: what the screen must show anew.
std::mutex presented_lock;
// Kept apart from the canvas lock, so that canvas_present need not wait for a drawing in progress.
CanvasRect presented = {0, 0, 0, 0};

const char *font_family(CanvasFont font)
{
    return font == FONT_FIXED ? "DejaVu Sans Mono" : "DejaVu Sans";
}

const double FONT_SIZE = 12.0;

void select_font(CanvasFont font)
{
    cairo_select_font_face(canvas.cr, font_family(font), CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    // The size is in board pixels, as the context is scaled: at scale 2 the glyphs are 24 image
    // pixels high.
    cairo_set_font_size(canvas.cr, FONT_SIZE);
}

// A picture drawn at a whole scale keeps its pixels square and sharp; at
// a fractional one they are blended, since whole pixels would come out of
// uneven sizes.
void set_image_source(cairo_surface_t *image, double x, double y)
{
    // Setting the source makes a new pattern, so the filter has to be chosen after it for every
    // picture. Scale 2 equals its floor and takes the nearest pixel; 1.5 has floor 1 and is
    // blended.
    cairo_set_source_surface(canvas.cr, image, x, y);
    bool whole = canvas.scale == std::floor(canvas.scale);
    cairo_pattern_set_filter(cairo_get_source(canvas.cr),
                             whole ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
}

// Splits 0xRRGGBB into cairo's range of 0 to 1: 0xFF8000 gives 1.0, 128/255 (about 0.5) and 0.
void set_colour(uint32_t rgb)
{
    cairo_set_source_rgb(canvas.cr, (rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
}

}  // namespace

// Inverted rectangles count as empty too, so callers may shrink one past its middle without
// checking.
bool canvas_rect_empty(const CanvasRect &r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// Edges that only touch do not meet: with right exclusive, 0 to 10 and 10 to 20 share no pixel,
// and 10 < 10 fails.
bool canvas_rect_meets(const CanvasRect &a, const CanvasRect &b)
{
    return !canvas_rect_empty(a) && !canvas_rect_empty(b) && a.left < b.right &&
           b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The bounding box, including the gap between the two. An empty operand is skipped, since {0, 0,
// 0, 0} would otherwise stretch every union to the top-left corner.
CanvasRect canvas_rect_union(const CanvasRect &a, const CanvasRect &b)
{
    if (canvas_rect_empty(a))
        return b;
    if (canvas_rect_empty(b))
        return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

std::recursive_mutex &canvas_lock()
{
    return draw_lock;
}

void canvas_create(int width, int height, double scale)
{
    CanvasLock hold(draw_lock);
    canvas_destroy();
    // Rounded up so that a partial last column or row has room: 501 board pixels at 1.5 need
    // 751.5, hence 752.
    canvas.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)std::ceil(width * scale),
                                                (int)std::ceil(height * scale));
    canvas.cr = cairo_create(canvas.surface);
    canvas.width = width;
    canvas.height = height;
    canvas.scale = scale;
    cairo_scale(canvas.cr, scale, scale);
    // Shapes sit exactly on whole pixels, as the dot and LED geometry expects.
    cairo_set_antialias(canvas.cr, CAIRO_ANTIALIAS_NONE);
    // The antialias setting of shapes does not reach text, which gets its own options here. The
    // context keeps a copy, so they can be destroyed at once.
    cairo_font_options_t *options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_set_font_options(canvas.cr, options);
    cairo_font_options_destroy(options);
    // Needs the context and the size stored above. The fill marks nothing for repainting.
    canvas_fill(canvas_bounds(), CANVAS_WINDOW_COLOUR);
    canvas.invalid = {0, 0, 0, 0};
    canvas.erase = false;
}

// May be called without a canvas. The reset at the end clears the pointers, so canvas_ready
// answers false and a second call releases nothing twice.
void canvas_destroy()
{
    CanvasLock hold(draw_lock);
    if (canvas.cr)
        cairo_destroy(canvas.cr);
    if (canvas.surface)
        cairo_surface_destroy(canvas.surface);
    canvas = Canvas();
}

double canvas_scale()
{
    CanvasLock hold(draw_lock);
    return canvas.scale;
}

bool canvas_ready()
{
    CanvasLock hold(draw_lock);
    return canvas.surface != nullptr;
}

CanvasRect canvas_bounds()
{
    CanvasLock hold(draw_lock);
    return {0, 0, canvas.width, canvas.height};
}

cairo_surface_t *canvas_surface()
{
    // Finishes cairo's pending drawing before the pixels are read. The canvas keeps ownership; the
    // pointer is good until the next canvas_create or canvas_destroy.
    cairo_surface_flush(canvas.surface);
    return canvas.surface;
}

// Each call must be paired with canvas_unclip, which restores the saved state. A nested clip can
// only narrow the one around it.
void canvas_clip(const CanvasRect &r)
{
    cairo_save(canvas.cr);
    cairo_rectangle(canvas.cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_clip(canvas.cr);
}

void canvas_unclip()
{
    cairo_restore(canvas.cr);
}

void canvas_fill(const CanvasRect &r, uint32_t rgb)
{
    if (canvas_rect_empty(r))
        return;
    set_colour(rgb);
    cairo_rectangle(canvas.cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_fill(canvas.cr);
}

void canvas_rectangle(const CanvasRect &r, uint32_t pen, uint32_t fill, bool hollow)
{
    if (canvas_rect_empty(r))
        return;
    // For {0, 0, 10, 10} the inside is {1, 1, 9, 9}. When the rectangle is at most two pixels wide
    // or high, the inside is empty and only the pen colour shows.
    CanvasRect inside = {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    if (!hollow) {
        canvas_fill(r, pen);
        canvas_fill(inside, fill);
        return;
    }
    // Top and bottom strips take the corners and the sides run between them, so what lies inside
    // stays untouched.
    canvas_fill({r.left, r.top, r.right, inside.top}, pen);
    canvas_fill({r.left, inside.bottom, r.right, r.bottom}, pen);
    canvas_fill({r.left, inside.top, inside.left, inside.bottom}, pen);
    canvas_fill({inside.right, inside.top, r.right, inside.bottom}, pen);
}

void canvas_round_rectangle(const CanvasRect &r, int corner, uint32_t rgb)
{
    if (canvas_rect_empty(r))
        return;
    // The corner is a diameter: 10 gives arcs of radius 5. Cairo joins the end of one arc to the
    // start of the next with a straight line, which makes the four sides.
    double radius = corner / 2.0;
    double l = r.left, t = r.top, rt = r.right, b = r.bottom;
    cairo_t *cr = canvas.cr;
    cairo_new_path(cr);
    cairo_arc(cr, rt - radius, t + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, rt - radius, b - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, l + radius, b - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, l + radius, t + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    set_colour(rgb);
    cairo_fill(cr);
}

int canvas_char_width(CanvasFont font)
{
    CanvasLock hold(draw_lock);
    if (!canvas.cr)
        return 0;
    select_font(font);
    cairo_text_extents_t extents;
    cairo_text_extents(canvas.cr, "M", &extents);
    // Rounded to whole board pixels, so an advance of 7.2 gives 7. The fixed-pitch branch of
    // canvas_text uses this same step.
    return (int)std::lround(extents.x_advance);
}

int canvas_line_height(CanvasFont font)
{
    CanvasLock hold(draw_lock);
    if (!canvas.cr)
        return 0;
    select_font(font);
    cairo_font_extents_t extents;
    cairo_font_extents(canvas.cr, &extents);
    return (int)std::ceil(extents.ascent + extents.descent);
}

int canvas_text(int x, int y, const char *text, CanvasFont font, uint32_t colour,
                uint32_t background)
{
    cairo_t *cr = canvas.cr;
    int height = canvas_line_height(font);
    select_font(font);
    cairo_font_extents_t font_extents;
    cairo_font_extents(cr, &font_extents);
    // Cairo places text by its baseline while y is the top of the cell: y 100 with an ascent of
    // 11.1 gives 111.
    double baseline = y + std::round(font_extents.ascent);
    int width;
    // Each character is placed from the start of the line, so rounding does not add up: with a
    // step of 7, the tenth begins at x + 63. Bytes are drawn one by one, so the text must be
    // ASCII.
    if (font == FONT_FIXED) {
        int step = canvas_char_width(font);
        select_font(font);
        width = step * (int)std::char_traits<char>::length(text);
        canvas_fill({x, y, x + width, y + height}, background);
        set_colour(colour);
        char one[2] = {0, 0};
        for (int i = 0; text[i]; i++) {
            one[0] = text[i];
            cairo_move_to(cr, x + step * i, baseline);
            cairo_show_text(cr, one);
        }
    } else {
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text, &extents);
        width = (int)std::ceil(extents.x_advance);
        canvas_fill({x, y, x + width, y + height}, background);
        // Set after the background, because canvas_fill leaves its own colour as the source.
        set_colour(colour);
        cairo_move_to(cr, x, baseline);
        cairo_show_text(cr, text);
    }
    return width;
}

void canvas_image(int x, int y, cairo_surface_t *image)
{
    set_image_source(image, x, y);
    cairo_rectangle(canvas.cr, x, y, cairo_image_surface_get_width(image),
                    cairo_image_surface_get_height(image));
    cairo_fill(canvas.cr);
}

void canvas_image_part(const CanvasRect &dest, cairo_surface_t *image, int from_x, int from_y)
{
    if (canvas_rect_empty(dest))
        return;
    // Shifts the picture's origin: a dest corner at (100, 50) with from (20, 10) puts the origin
    // at (80, 40), and so the wanted point on the corner.
    set_image_source(image, dest.left - from_x, dest.top - from_y);
    cairo_rectangle(canvas.cr, dest.left, dest.top, dest.right - dest.left,
                    dest.bottom - dest.top);
    cairo_fill(canvas.cr);
}

void canvas_shade(const CanvasRect &r, uint32_t rgb, double alpha)
{
    if (canvas_rect_empty(r))
        return;
    cairo_set_source_rgba(canvas.cr, (rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0,
                          (rgb & 0xFF) / 255.0, alpha);
    cairo_rectangle(canvas.cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    cairo_fill(canvas.cr);
}

void canvas_invalidate(const CanvasRect &r, bool erase)
{
    {
        CanvasLock hold(draw_lock);
        canvas.invalid = canvas_rect_union(canvas.invalid, r);
        canvas.erase = canvas.erase || erase;
    }
    // The canvas lock taken above is released first. The functions that hold presented_lock do not
    // take the canvas lock, so a caller already drawing can come here without a deadlock.
    canvas_present(r);
}

void canvas_present(const CanvasRect &r)
{
    std::lock_guard<std::mutex> hold(presented_lock);
    presented = canvas_rect_union(presented, r);
}

bool canvas_take_invalid(CanvasRect &r, bool &erase)
{
    CanvasLock hold(draw_lock);
    r = canvas.invalid;
    // Handed over even when the rectangle is empty.
    erase = canvas.erase;
    canvas.invalid = {0, 0, 0, 0};
    canvas.erase = false;
    return !canvas_rect_empty(r);
}

bool canvas_take_presented(CanvasRect &r)
{
    std::lock_guard<std::mutex> hold(presented_lock);
    r = presented;
    presented = {0, 0, 0, 0};
    return !canvas_rect_empty(r);
}

bool canvas_write_png(const std::string &path)
{
    // Held while the file is written, so no other thread draws into the picture halfway.
    CanvasLock hold(draw_lock);
    if (!canvas.surface)
        return false;
    return cairo_surface_write_to_png(canvas.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}
