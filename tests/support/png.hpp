// Reads a PNG into 0x00RRGGBB pixels (cairo), for comparing pictures.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Loads a PNG through a cairo image surface and copies it into a gap-free vector, which lets at()
// index by width alone, without a range check. A file cairo cannot load yields an empty 0 x 0
// picture instead of an error.
struct Picture {
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;  // row-major, top row first
    std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
};

inline Picture read_png(const std::string& path) {
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        p.w = cairo_image_surface_get_width(s);
        p.h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        p.px.resize(static_cast<std::size_t>(p.w) * p.h);
        // Source rows lie stride bytes apart, possibly padded; the mask drops the top byte,
        // leaving colour only.
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x)
                p.px[static_cast<std::size_t>(y) * p.w + x] =
                    reinterpret_cast<const std::uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
    }
    cairo_surface_destroy(s);
    return p;
}

}  // namespace testing_support
