// The default window icon: the program's mark (a green "V" with a pink dot on a dark rounded
// square, the same drawing as the page's logo) rendered to 8-bit RGBA at start. Drawn here
// rather than loaded, so that the icon cannot fail to load.
#include <algorithm>
#include <array>
#include <cmath>

#include "window_icon.h"

namespace velmora::framework {

namespace {

struct Point {
    double x, y;
};

// The mark in its 32 × 32 drawing space.
constexpr std::array<Point, 6> kV = {{{5.5, 11}, {9.1, 11}, {13.5, 21.5}, {17.9, 11}, {21.5, 11}, {15.2, 25.5}}};
constexpr Point kVEnd = {11.8, 25.5};
constexpr Point kDot = {24, 8};
constexpr double kDotRadius = 3;
constexpr double kCorner = 7;

struct Rgba {
    double r, g, b, a;
};

constexpr Rgba kBackground = {0x0d / 255.0, 0x11 / 255.0, 0x17 / 255.0, 1};
constexpr Rgba kGreen = {0x4a / 255.0, 0xde / 255.0, 0x80 / 255.0, 1};
constexpr Rgba kPink = {0xff / 255.0, 0x5f / 255.0, 0xa2 / 255.0, 1};

bool in_v(Point p) {
    std::array<Point, 7> poly{};
    for (std::size_t i = 0; i < kV.size(); ++i) poly[i] = kV[i];
    poly[6] = kVEnd;
    bool inside = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        if ((poly[i].y > p.y) != (poly[j].y > p.y) &&
            p.x < (poly[j].x - poly[i].x) * (p.y - poly[i].y) / (poly[j].y - poly[i].y) + poly[i].x) {
            inside = !inside;
        }
    }
    return inside;
}

bool in_square(Point p) {
    if (p.x < 0 || p.y < 0 || p.x > 32 || p.y > 32) return false;
    double cx = std::clamp(p.x, kCorner, 32 - kCorner);
    double cy = std::clamp(p.y, kCorner, 32 - kCorner);
    return std::hypot(p.x - cx, p.y - cy) <= kCorner;
}

Rgba sample(Point p) {
    if (!in_square(p)) return {0, 0, 0, 0};
    if (in_v(p)) return kGreen;
    if (std::hypot(p.x - kDot.x, p.y - kDot.y) <= kDotRadius) return kPink;
    return kBackground;
}

}  // namespace

Icon draw_window_icon(std::uint32_t size) {
    Icon icon;
    icon.width = icon.height = size;
    icon.rgba.resize(std::size_t(size) * size * 4);
    constexpr int kSamples = 4;  // per axis, for smooth edges
    const double scale = 32.0 / size;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            Rgba sum{0, 0, 0, 0};
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    Point p{(x + (sx + 0.5) / kSamples) * scale, (y + (sy + 0.5) / kSamples) * scale};
                    Rgba c = sample(p);
                    sum.r += c.r * c.a;
                    sum.g += c.g * c.a;
                    sum.b += c.b * c.a;
                    sum.a += c.a;
                }
            }
            std::uint8_t* px = &icon.rgba[(std::size_t(y) * size + x) * 4];
            double n = kSamples * kSamples;
            double a = sum.a / n;
            auto channel = [&](double v) {
                return static_cast<std::uint8_t>(std::lround(a > 0 ? v / sum.a * 255 : 0));
            };
            px[0] = channel(sum.r);
            px[1] = channel(sum.g);
            px[2] = channel(sum.b);
            px[3] = static_cast<std::uint8_t>(std::lround(a * 255));
        }
    }
    return icon;
}

}  // namespace velmora::framework
