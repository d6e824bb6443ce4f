// The board canvas: one off-screen image that everything the main window
// shows is drawn into. The window copies it to the screen; headless runs
// write it out as PNG. The LCD draws into it from the firmware's thread, so
// every drawing happens under the canvas lock.
#ifndef DRAW_CANVAS_H
#define DRAW_CANVAS_H

#include <cstdint>
#include <mutex>
#include <string>

#include <cairo.h>

// A rectangle in window pixels; right and bottom are exclusive.
struct CanvasRect {
    int left, top, right, bottom;
};

bool canvas_rect_empty(const CanvasRect &r);
bool canvas_rect_meets(const CanvasRect &a, const CanvasRect &b);
CanvasRect canvas_rect_union(const CanvasRect &a, const CanvasRect &b);

#define CANVAS_RGB(r, g, b) ((uint32_t)(r) << 16 | (uint32_t)(g) << 8 | (uint32_t)(b))
// The window's own background: what erasing paints and what text sits on.
#define CANVAS_WINDOW_COLOUR CANVAS_RGB(255, 255, 255)

enum CanvasFont {
    FONT_DEFAULT,  // proportional: the headline
    FONT_FIXED,    // fixed pitch: status, project text, port panel, description
};

// Held around all drawing; recursive, since the board panel's paint calls
// the LCD's paint, which locks again.
std::recursive_mutex &canvas_lock();
typedef std::lock_guard<std::recursive_mutex> CanvasLock;

// Creates (or replaces) the canvas, filled with the window colour. Drawing
// is in board pixels (width x height); the image has `scale` image pixels
// per board pixel, so that a zoomed or high-density window shows sharp
// text and dots rather than a stretched picture.
void canvas_create(int width, int height, double scale = 1);
double canvas_scale();
void canvas_destroy();
bool canvas_ready();
CanvasRect canvas_bounds();
// The image itself, for the window's copy to the screen (under the lock);
// its pixels are image pixels.
cairo_surface_t *canvas_surface();

// Drawing; the caller holds the lock. Pixels outside the canvas are dropped.
void canvas_clip(const CanvasRect &r);
void canvas_unclip();
void canvas_fill(const CanvasRect &r, uint32_t rgb);
// An outline of one pixel in pen colour, the inside filled unless hollow.
void canvas_rectangle(const CanvasRect &r, uint32_t pen, uint32_t fill, bool hollow);
void canvas_round_rectangle(const CanvasRect &r, int corner, uint32_t rgb);
// One line of text with its top-left corner at (x, y), on an opaque cell of
// the background colour; nothing beyond the clip. Fixed-pitch text is laid
// out at a whole number of pixels per character (canvas_char_width), so hit
// tests can count characters. Answers the width drawn.
int canvas_text(int x, int y, const char *text, CanvasFont font, uint32_t colour,
                uint32_t background);
int canvas_char_width(CanvasFont font);
int canvas_line_height(CanvasFont font);
void canvas_image(int x, int y, cairo_surface_t *image);
// The part of an image that falls into `dest` when the image's point
// (from_x, from_y) is placed at dest's top-left corner; points outside the
// image leave the canvas as it is.
void canvas_image_part(const CanvasRect &dest, cairo_surface_t *image, int from_x, int from_y);
// Darkens (or tints) a rectangle: `rgb` laid over it with opacity `alpha`.
void canvas_shade(const CanvasRect &r, uint32_t rgb, double alpha);

// Repainting. Invalidate marks a part of the board for drawing anew (main
// thread); present asks for a part of the canvas to be shown on the screen
// (any thread). The front-ends collect both.
void canvas_invalidate(const CanvasRect &r, bool erase);
void canvas_present(const CanvasRect &r);
bool canvas_take_invalid(CanvasRect &r, bool &erase);
bool canvas_take_presented(CanvasRect &r);

// Writes the canvas as a PNG file (image pixels); false when it cannot.
bool canvas_write_png(const std::string &path);

#endif
