/*
 * Shows the board model as a front panel in an SDL window: the display's picture, five buttons and
 * a scope strip each for PA4 and PB10. FrontPanelWindow::open starts SDL and paints the unchanging
 * parts once with cairo; after that handle_events turns input into key levels on the board, and
 * draw reads the board's state back into a picture. Scripted input takes the same road as real
 * input: parse_window_events makes a list from text, and push puts an event into SDL's queue,
 * where the next handle_events finds it. The SDL objects, the caches that spare redrawing and the
 * record of who holds which button live in Impl, which also shuts SDL's video down.
 */
#include "sim/runner/window.hpp"

#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "sim/runner/input.hpp"
#include "sim/runner/outputs.hpp"

namespace runner {
namespace {

using layout::Rect;

// Side of the display in its own pixels. The scaled copy reads pixel x / panel_scale, so
// layout::panel may be at most panel_size * panel_scale on a side.
constexpr int panel_size = 240;
// Top of the DAC strip. The printed scale and the trace both use it, so they stay in step.
constexpr double dac_full_scale_v = 3.3;
// One day, 86,400,000 ms. A later time is refused before it is multiplied into ticks.
constexpr std::uint64_t max_event_ms = 24ull * 3600 * 1000;
constexpr int label_band = 16;  // the strip's label row above its trace

// Indexed by the value of sim::Key, as are the hints below: the order here must follow that
// enumeration.
const char* const key_labels[5] = {"PAGE", "NEXT", "DOWN", "SPARE", "UP"};
// The keyboard keys that key_for() accepts for these buttons; change the two together.
const char* const key_hints[5] = {"Tab", "Enter", "Down", "Space", "Up"};

// Nothing comes back for a key without a button, and handle_events() then ignores it. Escape is
// not here because it closes the window before this lookup.
std::optional<sim::Key> key_for(SDL_Keycode k) {
    switch (k) {
        case SDLK_TAB: return sim::Key::page;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return sim::Key::next;
        case SDLK_DOWN: return sim::Key::down;
        case SDLK_SPACE: return sim::Key::spare;
        case SDLK_UP: return sim::Key::up;
        default: return std::nullopt;
    }
}

SDL_Rect sdl(const Rect& r) { return SDL_Rect{r.x, r.y, r.w, r.h}; }

// Lays down a path and leaves filling or stroking to the caller. The corners run clockwise from
// the top right, and cairo joins one arc to the next with the straight side between them. The new
// sub-path keeps a line from an earlier current point out of the shape.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Centres the ink on cx, with y as the baseline; the font must be set before. The bearing is taken
// off because ink need not begin at the pen: with a width of 40, a bearing of 2 and cx 100, the
// pen goes to 78 and the ink covers 80 to 120.
void centred_text(cairo_t* cr, double cx, double y, const char* s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s, &e);
    cairo_move_to(cr, cx - e.width / 2 - e.x_bearing, y);
    cairo_show_text(cr, s);
}

// A cairo image as an opaque texture (cairo's ARGB32 is SDL's ARGB8888).
SDL_Texture* texture_of(SDL_Renderer* r, cairo_surface_t* s) {
    // Drawing that cairo still holds back must reach the image memory before SDL reads it.
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    SDL_Texture* t = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
    // A failed creation is handed on as nullptr. On success SDL has copied the pixels, so the
    // caller may destroy the surface at once.
    if (t) {
        SDL_UpdateTexture(t, nullptr, cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s));
        SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
    }
    return t;
}

// What never changes: body, bezel, buttons with their keys, strip frames.
SDL_Texture* make_background(SDL_Renderer* r) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, layout::width, layout::height);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.17, 0.18, 0.21);
    cairo_paint(cr);
    const Rect p = layout::panel;
    cairo_set_source_rgb(cr, 0.03, 0.03, 0.04);
    rounded(cr, p.x - 8, p.y - 8, p.w + 16, p.h + 16, 8);
    cairo_fill(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    for (int k = 0; k < 5; ++k) {
        const Rect b = layout::button(static_cast<sim::Key>(k));
        cairo_set_source_rgb(cr, 0.80, 0.82, 0.85);
        rounded(cr, b.x, b.y, b.w, b.h, 7);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.55, 0.57, 0.6);
        cairo_set_line_width(cr, 1.5);
        // Inset by half the line width, so that the 1.5 pixel outline stays within the button's
        // rectangle.
        rounded(cr, b.x + 0.75, b.y + 0.75, b.w - 1.5, b.h - 1.5, 7);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.12, 0.13, 0.15);
        cairo_set_font_size(cr, 15);
        centred_text(cr, b.x + b.w / 2.0, b.y + 26, key_labels[k]);
        cairo_set_source_rgb(cr, 0.35, 0.37, 0.4);
        cairo_set_font_size(cr, 11);
        centred_text(cr, b.x + b.w / 2.0, b.y + 44, key_hints[k]);
    }
    for (const Rect& st : {layout::strip_dac, layout::strip_pwm}) {
        cairo_set_source_rgb(cr, 0.02, 0.05, 0.04);
        cairo_rectangle(cr, st.x, st.y, st.w, st.h);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.10, 0.20, 0.16);
        cairo_set_line_width(cr, 1);
        // Nine lines cut the strip into tenths, starting below the label row. The half pixel puts
        // a one-pixel line on the middle of a column when the division comes out whole, which
        // keeps it sharp.
        for (int i = 1; i < 10; ++i) {
            const double x = st.x + st.w * i / 10.0 + 0.5;
            cairo_move_to(cr, x, st.y + label_band);
            cairo_line_to(cr, x, st.y + st.h);
        }
        cairo_stroke(cr);
    }
    // The volt scale: full scale, half and 0 V on the DAC's strip; the logic levels on the PWM's.
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    for (int k = 0; k < 2; ++k) {
        const Rect& st = k == 0 ? layout::strip_dac : layout::strip_pwm;
        // These must match the trace area in render(): it starts at st.y + 19 and is st.h - 22
        // high, so its last row is st.y + st.h - 4. Change one without the other and the trace no
        // longer meets its scale lines.
        const double top = st.y + label_band + 3, bottom = st.y + st.h - 4;
        const double levels[] = {1.0, 0.5, 0.0};
        for (double f : levels) {
            // A logic level has no half-way value to mark.
            if (k == 1 && f == 0.5) continue;
            const double y = std::round(bottom - f * (bottom - top)) + 0.5;
            cairo_set_source_rgb(cr, 0.10, 0.20, 0.16);
            cairo_set_line_width(cr, 1);
            cairo_move_to(cr, st.x, y);
            cairo_line_to(cr, st.x + st.w - 34, y);
            cairo_stroke(cr);
            char v[16];
            std::snprintf(v, sizeof v, "%.3g V", f * dac_full_scale_v);
            cairo_set_source_rgb(cr, 0.45, 0.55, 0.5);
            // Three pixels down sets the number about level with its line; the clamp pulls the top
            // one down and the bottom one up. At full scale y + 3 is about top + 3.5 and becomes
            // top + 7; at 0 V about bottom + 3.5 becomes bottom + 2.
            cairo_move_to(cr, st.x + st.w - 32, std::clamp(y + 3, top + 7, bottom + 2));
            cairo_show_text(cr, v);
        }
    }
    cairo_destroy(cr);
    SDL_Texture* t = texture_of(r, s);
    cairo_surface_destroy(s);
    return t;
}

// The value in force at the start of each pixel column and its extremes in it.
void draw_trace(SDL_Renderer* r, const Rect& area, const std::vector<sim::ProbeSample>& s, sim::Ticks t0,
                sim::Ticks span, double vmin, double vmax) {
    std::vector<SDL_Point> pts;
    // Four points are added for a column, see below.
    pts.reserve(4 * static_cast<std::size_t>(area.w));
    auto ypos = [&](double v) {
        // Values outside the range are drawn on its edge. vmax must differ from vmin, as their
        // difference divides here.
        const double f = std::clamp((v - vmin) / (vmax - vmin), 0.0, 1.0);
        // Rows count downwards, so a high value gets a low row: in an area 101 high, 1.65 of 3.3
        // gives lround(100 * 0.5), row 50.
        return area.y + static_cast<int>(std::lround((area.h - 1) * (1.0 - f)));
    };
    std::size_t i = 0;
    // Before the first sample its own value stands in; without samples the trace is a flat line at
    // 0 (or at vmin, if that is higher).
    double cur = s.empty() ? 0.0 : s.front().value;
    while (i < s.size() && s[i].t <= t0) cur = s[i++].value;
    for (int c = 0; c < area.w; ++c) {
        // Worked out from the whole span each time, not by adding column widths, so rounding does
        // not build up and the last column ends at t0 + span.
        const auto end = t0 + static_cast<sim::Ticks>(static_cast<double>(span) * (c + 1) / area.w);
        const double first = cur;
        double lo = cur, hi = cur;
        // The index carries on from column to column, so the samples are walked once; they must be
        // in time order.
        while (i < s.size() && s[i].t < end) {
            cur = s[i++].value;
            lo = std::min(lo, cur);
            hi = std::max(hi, cur);
        }
        const int x = area.x + c;
        // Entering value, lowest, highest, leaving value: the vertical run shows a pulse even if
        // it is narrower than a column. A line at 0 that goes to 1 and back within one column
        // gives 0, 0, 1, 0, a full spike, and leaves at 0 for the next column.
        pts.push_back({x, ypos(first)});
        pts.push_back({x, ypos(lo)});
        pts.push_back({x, ypos(hi)});
        pts.push_back({x, ypos(cur)});
    }
    SDL_RenderDrawLines(r, pts.data(), static_cast<int>(pts.size()));
}

// Three periods of the signal from its last rising crossing of mid-level, so
// that the picture stands still; the last 100 ms when it does not toggle.
struct Shown {
    // May begin before t0: draw_trace() needs the earlier samples to know the value in force at
    // the left edge.
    std::vector<sim::ProbeSample> samples;
    sim::Ticks t0 = 0, span = 0;
};
// The member pointer picks the pin's history, so both strips share this code. A frequency of 0 or
// less means that the signal does not toggle.
Shown triggered(std::vector<sim::ProbeSample> (sim::Board::*history)(sim::Ticks) const, const sim::Board& b,
                double hz) {
    // At 1000 Hz three periods are 3 ms. The limits take over above 60 kHz (50 us) and below 6 Hz
    // (half a second), where more or fewer than three periods are shown.
    const double span_s = hz > 0 ? std::clamp(3.0 / hz, 50e-6, 0.5) : 0.1;
    Shown v;
    v.span = static_cast<sim::Ticks>(span_s * sim::ticks_per_second);
    const sim::Ticks now = b.now();
    // The latest start that still leaves a full span up to now. Early in a run, before one span
    // has passed, it is held at time 0.
    const sim::Ticks latest = now > v.span ? now - v.span : 0;
    // Twice the span, so that there is a further span before `latest` in which to look for the
    // crossing.
    v.samples = (b.*history)(now > 2 * v.span ? now - 2 * v.span : 0);
    v.t0 = latest;
    if (hz <= 0 || v.samples.size() < 2) return v;
    double lo = v.samples.front().value, hi = lo;
    for (const auto& p : v.samples) {
        lo = std::min(lo, p.value);
        hi = std::max(hi, p.value);
    }
    // The middle of what was seen, not a fixed voltage, so a small signal on a large offset
    // triggers too. A constant signal has no value below it, and t0 stays at `latest`.
    const double mid = (lo + hi) / 2;
    // Newest first, so the first match is the last crossing. The index stops at 1 because the
    // sample before it is read as well.
    for (std::size_t i = v.samples.size(); i-- > 1;) {
        if (v.samples[i].t > latest) continue;
        if (v.samples[i - 1].value < mid && v.samples[i].value >= mid) {
            v.t0 = v.samples[i].t;
            break;
        }
    }
    return v;
}

}  // namespace

// Reads one event a line, a time in milliseconds and then what happens: "1500 keydown Tab" presses
// SDL's Tab key at 1500 ms. The first bad line ends the parse with nullopt and its number in
// `error`, and the events before it are dropped. Text without events gives an empty list, not an
// error.
std::optional<std::vector<WindowEvent>> parse_window_events(const std::string& text, std::string& error) {
    std::vector<WindowEvent> events;
    std::istringstream in(text);
    std::string line;
    unsigned line_no = 0;
    sim::Ticks last = 0;
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(line_no) + ": " + what;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        ++line_no;
        // Cut before the line is split, so a line with only a comment counts as blank. It still
        // counts in line_no, and errors point at the right line.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string ms, what;
        if (!(words >> ms)) continue;
        auto t = parse_count(ms);
        if (!t || *t > max_event_ms) return fail(in_quotes(ms) + " is not a time in milliseconds");
        WindowEvent e;
        e.t = *t * sim::ticks_per_ms;
        // Equal times are allowed and keep the order of the text.
        if (e.t < last) return fail("events must be in time order");
        last = e.t;
        if (!(words >> what)) return fail("an event is missing after the time");
        if (what == "keydown" || what == "keyup") {
            std::string name;
            // The rest of the line, not one word, because SDL key names can contain spaces, such
            // as "Left Shift".
            std::getline(words >> std::ws, name);
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
            e.kind = what == "keydown" ? WindowEvent::key_down : WindowEvent::key_up;
            e.key = SDL_GetKeyFromName(name.c_str());
            if (name.empty() || e.key == SDLK_UNKNOWN) return fail("unknown key " + in_quotes(name));
        } else if (what == "mousedown" || what == "mouseup") {
            std::string xs, ys, extra;
            words >> xs >> ys;
            auto x = parse_count(xs), y = parse_count(ys);
            // Both limits are checked before the casts to int below, so a huge number cannot wrap
            // round into the window.
            if (!x || !y || *x >= static_cast<unsigned>(layout::width) || *y >= static_cast<unsigned>(layout::height) ||
                (words >> extra))
                return fail(what + " takes a position X Y inside the window");
            e.kind = what == "mousedown" ? WindowEvent::mouse_down : WindowEvent::mouse_up;
            e.x = static_cast<int>(*x);
            e.y = static_cast<int>(*y);
        } else if (what == "quit") {
            std::string extra;
            if (words >> extra) return fail("quit takes nothing more");
            e.kind = WindowEvent::quit;
        } else {
            return fail("unknown event " + in_quotes(what));
        }
        events.push_back(e);
    }
    return events;
}

// Owns the SDL objects. It may be made only after SDL's video subsystem has started, since its
// destructor shuts that down, and it may be half filled when open() fails.
struct FrontPanelWindow::Impl {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* background = nullptr;
    SDL_Texture* panel = nullptr;
    // A rendered text kept with the string it shows, so label() can tell whether it still fits.
    struct Label {
        SDL_Texture* texture = nullptr;
        int w = 0, h = 0;
        std::string text;
    };
    // 0 is the DAC's strip, 1 the PWM's.
    std::array<Label, 2> labels;
    // The panel as last uploaded: its memory and how the glass showed it.
    std::vector<std::uint16_t> shown_frame;
    bool shown_showing = false, shown_inverted = false;
    // The picture in the display's own pixels, and below it the same picture at window size; kept
    // as members so that a frame allocates neither.
    std::vector<std::uint32_t> seen = std::vector<std::uint32_t>(panel_size * panel_size);
    std::vector<std::uint32_t> scaled = std::vector<std::uint32_t>(layout::panel.w * layout::panel.h);
    std::string title;
    // Who holds each button down: bit 0 the keyboard, bit 1 the mouse.
    std::array<std::uint8_t, 5> held{};
    // The button the mouse went down on. The release goes to it even if the pointer has moved away
    // since.
    std::optional<sim::Key> mouse_key;
    // Set by a quit, a close or Escape and not cleared again.
    bool closed = false;

    // Textures belong to the renderer and the renderer to the window, so they go in that order; a
    // texture destroyed after its renderer would already be gone.
    ~Impl() {
        for (auto& l : labels)
            if (l.texture) SDL_DestroyTexture(l.texture);
        if (panel) SDL_DestroyTexture(panel);
        if (background) SDL_DestroyTexture(background);
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Tells the board only when a button goes from held by nobody to held, or back. With the
    // keyboard on it (1) the mouse joins (3): no call. The keyboard lets go (2): no call. The
    // mouse lets go (0): the key is released.
    void hold(sim::Board& board, sim::Key k, std::uint8_t who, bool down) {
        std::uint8_t& h = held[static_cast<unsigned>(k)];
        const bool before = h != 0;
        h = down ? (h | who) : (h & ~who);
        if ((h != 0) != before) board.set_key(k, h != 0);
    }

    void label(int which, const Rect& strip, const std::string& text) {
        Label& l = labels[which];
        // Rendering text is the costly part, so an unchanged label keeps its texture. One whose
        // creation failed is tried again at the next frame.
        if (l.texture && l.text == text) return;
        if (l.texture) SDL_DestroyTexture(l.texture);
        l.text = text;
        // The full width of the strip, so that a shorter text leaves nothing of a longer one
        // behind.
        l.w = strip.w;
        l.h = label_band;
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, l.w, l.h);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 0.02, 0.05, 0.04);
        cairo_paint(cr);
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 11);
        if (which == 0) cairo_set_source_rgb(cr, 1.0, 0.85, 0.2);
        else cairo_set_source_rgb(cr, 0.3, 0.8, 1.0);
        cairo_move_to(cr, 6, 12);
        cairo_show_text(cr, text.c_str());
        cairo_destroy(cr);
        l.texture = texture_of(renderer, s);
        cairo_surface_destroy(s);
    }

    // Scaled here rather than by the renderer, and only when the panel
    // changed: most frames show the same picture.
    void update_panel(const sim::PanelView& view) {
        const std::size_t n = panel_size * panel_size;
        // The size test makes the first call upload, as shown_frame starts empty. A view without a
        // frame compares as all zeros, which is also how it is stored below.
        const bool same = shown_frame.size() == n && view.showing == shown_showing && view.inverted == shown_inverted &&
                          (view.frame ? std::equal(view.frame, view.frame + n, shown_frame.begin())
                                      : std::all_of(shown_frame.begin(), shown_frame.end(), [](auto v) { return v == 0; }));
        if (same) return;
        shown_frame.assign(n, 0);
        if (view.frame) std::copy(view.frame, view.frame + n, shown_frame.begin());
        shown_showing = view.showing;
        shown_inverted = view.inverted;
        panel_as_seen(view, seen.data());
        for (int y = 0; y < layout::panel.h; ++y) {
            // Whole-number division repeats pixels: at a scale of 2, window rows 0 and 1 both read
            // display row 0, and the columns work the same way.
            const std::uint32_t* src = &seen[static_cast<std::size_t>(y / layout::panel_scale) * panel_size];
            std::uint32_t* dst = &scaled[static_cast<std::size_t>(y) * layout::panel.w];
            for (int x = 0; x < layout::panel.w; ++x) dst[x] = 0xFF000000u | src[x / layout::panel_scale];
        }
        // The last argument is the length of a row in bytes, four for a pixel.
        SDL_UpdateTexture(panel, nullptr, scaled.data(), layout::panel.w * 4);
    }

    // Draws from back to front and leaves presenting to the caller, because save() has to read the
    // pixels first. The board is only read.
    void render(const sim::Board& b) {
        SDL_RenderCopy(renderer, background, nullptr, nullptr);
        update_panel(b.panel());
        const SDL_Rect p = sdl(layout::panel);
        SDL_RenderCopy(renderer, panel, nullptr, &p);

        // Blending lets the label show through the highlight; it is turned off again afterwards.
        SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
        SDL_SetRenderDrawColor(renderer, 255, 190, 40, 120);
        for (unsigned k = 0; k < 5; ++k) {
            // Asks the board, not `held`, so a key pressed by other means than this window lights
            // up as well.
            if (!b.key_pressed(static_cast<sim::Key>(k))) continue;
            const SDL_Rect r = sdl(layout::button(static_cast<sim::Key>(k)));
            SDL_RenderFillRect(renderer, &r);
        }
        SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);

        char text[96];
        const auto dac = b.dac_out();
        const auto pwm = b.pwm_out();
        struct Strip {
            Rect r;
            Shown shown;
            double vmax;
            std::uint8_t red, green, blue;
        };
        const Strip strips[2] = {
            {layout::strip_dac, triggered(&sim::Board::probe_pa4, b, dac.streaming ? dac.out_hz : 0.0),
             dac_full_scale_v, 255, 217, 51},
            {layout::strip_pwm, triggered(&sim::Board::probe_pb10, b, pwm.out_hz), 1.0, 77, 204, 255}};
        // PB10 is a logic level: 0 or the supply, drawn on the same volt scale.
        for (int k = 0; k < 2; ++k) {
            const Strip& st = strips[k];
            const double span_ms = static_cast<double>(st.shown.span) / sim::ticks_per_ms;
            if (k == 0)
                std::snprintf(text, sizeof text, "DAC  PA4   %.5g Hz   %u samples   %.3g ms      t = %.1f s",
                              dac.out_hz, dac.samples, span_ms, static_cast<double>(b.now()) / sim::ticks_per_second);
            else
                std::snprintf(text, sizeof text, "PWM  PB10   %.5g Hz   %.1f %%   %.3g ms", pwm.out_hz,
                              pwm.duty_pct, span_ms);
            label(k, st.r, text);
            const SDL_Rect lr{st.r.x, st.r.y, labels[k].w, labels[k].h};
            SDL_RenderCopy(renderer, labels[k].texture, nullptr, &lr);
            SDL_SetRenderDrawColor(renderer, st.red, st.green, st.blue, 255);
            // Ends at st.w - 36 from the strip's left edge, short of the volt numbers that start
            // at st.w - 32.
            const Rect area{st.r.x + 1, st.r.y + label_band + 3, st.r.w - 36, st.r.h - label_band - 6};
            draw_trace(renderer, area, st.shown.samples, st.shown.t0, st.shown.span, 0.0, st.vmax);
        }
    }
};

FrontPanelWindow::FrontPanelWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
FrontPanelWindow::~FrontPanelWindow() = default;

std::unique_ptr<FrontPanelWindow> FrontPanelWindow::open(const std::string& title, std::string& error) {
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    // A few rectangles and lines a frame: the software renderer is cheaper
    // than a GL context, above all where GL itself is emulated (llvmpipe).
    // The same for showing the window's surface (SDL would present it through
    // GL). The environment's SDL_RENDER_DRIVER and
    // SDL_FRAMEBUFFER_ACCELERATION still choose otherwise.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // SDL would fall back to its offscreen driver: an invisible window that
    // runs until killed. Headless runs ask for that driver by name.
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    // A variable that is set but empty counts as not set, here and for the two displays.
    const bool chosen = driver && *driver;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!chosen && !(display && *display) && !(wayland && *wayland)) {
        error = "--window: no display to open a window on (SDL_VIDEODRIVER=offscreen runs it without one)";
        return nullptr;
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = std::string("--window: no window can be opened (SDL: ") + SDL_GetError() + ")";
        return nullptr;
    }
    // The name can be null, which a string_view must not be built from.
    const std::string_view got = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (!chosen && (got == "offscreen" || got == "dummy")) {
        // There is no Impl yet, so video is shut down by hand; from the next step on, its
        // destructor does that on a failure.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        error = "--window: no display to open a window on (SDL_VIDEODRIVER=offscreen runs it without one)";
        return nullptr;
    }
    auto m = std::make_unique<Impl>();
    m->title = title;
    m->window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, layout::width,
                                 layout::height, 0);
    // Each step runs only if the one before it worked, so the one test on the two textures covers
    // a failure of the window or renderer too.
    if (m->window) {
        m->renderer = SDL_CreateRenderer(m->window, -1, 0);
    }
    if (m->renderer) {
        m->background = make_background(m->renderer);
        m->panel = SDL_CreateTexture(m->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                     layout::panel.w, layout::panel.h);
    }
    if (!m->background || !m->panel) {
        // The message is copied before the return destroys Impl, whose SDL calls could replace it.
        error = std::string("--window: no window can be opened (SDL: ") + SDL_GetError() + ")";
        return nullptr;
    }
    SDL_SetTextureBlendMode(m->panel, SDL_BLENDMODE_NONE);
    return std::unique_ptr<FrontPanelWindow>(new FrontPanelWindow(std::move(m)));
}

void FrontPanelWindow::push(const WindowEvent& e) {
    // Zeroed, so `repeat` is 0 and handle_events() does not drop a scripted key as an automatic
    // repeat.
    SDL_Event ev{};
    const Uint32 id = SDL_GetWindowID(impl_->window);
    switch (e.kind) {
        case WindowEvent::key_down:
        case WindowEvent::key_up:
            ev.type = e.kind == WindowEvent::key_down ? SDL_KEYDOWN : SDL_KEYUP;
            ev.key.windowID = id;
            ev.key.state = e.kind == WindowEvent::key_down ? SDL_PRESSED : SDL_RELEASED;
            ev.key.keysym.sym = e.key;
            ev.key.keysym.scancode = SDL_GetScancodeFromKey(e.key);
            break;
        case WindowEvent::mouse_down:
        case WindowEvent::mouse_up:
            ev.type = e.kind == WindowEvent::mouse_down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            ev.button.windowID = id;
            ev.button.button = SDL_BUTTON_LEFT;
            ev.button.state = e.kind == WindowEvent::mouse_down ? SDL_PRESSED : SDL_RELEASED;
            ev.button.clicks = 1;
            ev.button.x = e.x;
            ev.button.y = e.y;
            break;
        case WindowEvent::quit:
            ev.type = SDL_QUIT;
            break;
    }
    ev.common.timestamp = SDL_GetTicks();
    SDL_PushEvent(&ev);
}

// Empties the queue and returns false once the window is to close, and on later calls too. Events
// queued behind a quit are still applied.
bool FrontPanelWindow::handle_events(sim::Board& board) {
    Impl& m = *impl_;
    constexpr std::uint8_t keyboard = 1, mouse = 2;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT: m.closed = true; break;
            // Losing the focus drops only the keyboard's hold; a button that the mouse holds stays
            // down until its own release.
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_CLOSE) m.closed = true;
                // A key released while another window had the focus must not stick.
                if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                    for (unsigned k = 0; k < 5; ++k) m.hold(board, static_cast<sim::Key>(k), keyboard, false);
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                // Repeats of a held key bring no change of level.
                if (e.key.repeat) break;
                if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) {
                    m.closed = true;
                    break;
                }
                if (auto k = key_for(e.key.keysym.sym)) m.hold(board, *k, keyboard, e.type == SDL_KEYDOWN);
                break;
            }
            case SDL_MOUSEBUTTONDOWN:
                if (e.button.button != SDL_BUTTON_LEFT) break;
                for (unsigned k = 0; k < 5; ++k) {
                    const auto key = static_cast<sim::Key>(k);
                    if (!layout::button(key).contains(e.button.x, e.button.y)) continue;
                    m.mouse_key = key;
                    m.hold(board, key, mouse, true);
                }
                break;
            case SDL_MOUSEBUTTONUP:
                // A release without a press on one of the buttons has nothing to undo.
                if (e.button.button != SDL_BUTTON_LEFT || !m.mouse_key) break;
                m.hold(board, *m.mouse_key, mouse, false);
                m.mouse_key.reset();
                break;
            default: break;
        }
    }
    return !m.closed;
}

void FrontPanelWindow::set_title(const std::string& title) {
    // draw() leaves the title alone, so a caller may set it often; an equal one costs no call to
    // SDL.
    if (title == impl_->title) return;
    impl_->title = title;
    SDL_SetWindowTitle(impl_->window, title.c_str());
}

void FrontPanelWindow::draw(const sim::Board& board) {
    impl_->render(board);
    SDL_RenderPresent(impl_->renderer);
}

std::string FrontPanelWindow::save(const sim::Board& board, const std::string& path) {
    impl_->render(board);
    // RGB24 pixels are 32 bits wide with the top byte unused, so SDL's ARGB8888 fits them and the
    // picture is opaque.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout::width, layout::height);
    cairo_surface_flush(s);
    // Must come before the present: SDL does not promise what the back buffer holds after it.
    const int got = SDL_RenderReadPixels(impl_->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888,
                                         cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s));
    SDL_RenderPresent(impl_->renderer);
    std::string err;
    if (got != 0) {
        err = std::string("--window-shot: cannot read the window (SDL: ") + SDL_GetError() + ")";
    } else {
        // Tells cairo that its pixels were changed from outside, before it reads them for the PNG.
        cairo_surface_mark_dirty(s);
        err = write_surface_png(s, path);
    }
    cairo_surface_destroy(s);
    return err;
}

}  // namespace runner
