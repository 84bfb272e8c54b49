// The front-panel window (SDL2): the panel at x2, the five buttons (mouse and
// keyboard), a live strip of the DAC and PWM outputs, the settings in the title.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.hpp"

namespace runner {

// Where the window draws what, in window pixels.
namespace layout {
struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};
constexpr int margin = 16;
constexpr int panel_scale = 2;
constexpr Rect panel{margin, margin, 240 * panel_scale, 240 * panel_scale};
constexpr int button_w = 88, button_h = 56, button_gap = 10;
constexpr int buttons_y = panel.y + panel.h + margin;
constexpr Rect strip_dac{margin, buttons_y + button_h + margin, panel.w, 72};
constexpr Rect strip_pwm{margin, strip_dac.y + strip_dac.h + 8, panel.w, 72};
constexpr int width = panel.w + 2 * margin;
constexpr int height = strip_pwm.y + strip_pwm.h + margin;
// The buttons from left to right: page, next, down, spare, up.
constexpr Rect button(sim::Key k) {
    return Rect{margin + static_cast<int>(k) * (button_w + button_gap), buttons_y, button_w, button_h};
}
}  // namespace layout

// An event for the window's queue at a virtual time (tests and pictures drive
// the window with them, as a user would with the mouse and the keyboard).
struct WindowEvent {
    enum Kind { key_down, key_up, mouse_down, mouse_up, quit };
    sim::Ticks t = 0;
    Kind kind = quit;
    std::int32_t key = 0;  // SDL key code
    int x = 0, y = 0;      // mouse position in the window
};

// Lines "MS keydown NAME", "MS keyup NAME" (SDL key names: Tab, Return, Down,
// Up, Space), "MS mousedown X Y", "MS mouseup X Y", "MS quit"; '#' comments.
// On error returns nullopt and sets error to "line N: what".
std::optional<std::vector<WindowEvent>> parse_window_events(const std::string& text, std::string& error);

class FrontPanelWindow {
public:
    // Nullptr with a one-line error when no window can be opened.
    static std::unique_ptr<FrontPanelWindow> open(const std::string& title, std::string& error);
    ~FrontPanelWindow();
    FrontPanelWindow(const FrontPanelWindow&) = delete;
    FrontPanelWindow& operator=(const FrontPanelWindow&) = delete;

    void push(const WindowEvent& e);
    // Takes the queued events: buttons pressed and released on the board.
    // Returns false once the window was closed.
    bool handle_events(sim::Board& board);
    void set_title(const std::string& title);
    void draw(const sim::Board& board);
    // Draws the board's frame once more and saves what the window shows, PNG.
    std::string save(const sim::Board& board, const std::string& path);

    struct Impl;

private:
    explicit FrontPanelWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace runner
