// The run's outputs: the end state as JSON, the screen, the scope picture and
// the trace.
#pragma once
#include <string>

#include <cairo.h>
#include <nlohmann/json.hpp>

#include "sim/runner/runner.hpp"

namespace runner {

// SHA-256 of the panel memory: 240 rows of 240 pixels, top row first, each
// pixel high byte first.
std::string frame_sha256(const sim::Board& board);

// The panel as the eye sees it: 240x240 pixels 0x00RRGGBB, top row first.
void panel_as_seen(const sim::PanelView& view, std::uint32_t* rgb);

nlohmann::ordered_json state_json(const sim::Board& board, const FirmwareState& fw);

// Each returns an empty string on success, else a one-line error.
std::string write_screen_png(const sim::Board& board, const std::string& path, unsigned scale);
std::string write_scope_png(const sim::Board& board, const std::string& path);
std::string write_trace_csv(const sim::Board& board, const std::string& path);

// Writes the bytes to path through a temporary file and a rename, synced to
// disk, so the file is either the old one or the new one, never half-written.
std::string write_file_atomically(const std::string& path, const void* data, std::size_t size);

// A 240x240 0x00RRGGBB frame as a cairo picture, each pixel scale x scale;
// the caller destroys it.
cairo_surface_t* frame_surface(const std::uint32_t* rgb, unsigned scale);

// A cairo surface as PNG, to a file (replaced whole) or a stream.
std::string write_surface_png(cairo_surface_t* surface, const std::string& path);

}  // namespace runner
