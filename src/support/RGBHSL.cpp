/*
 * Converts colours between 0..255 RGB channels and HSL fractions. RGBtoHSL takes lightness from
 * the mean of the largest and smallest channel, and hue from which channel is largest. HSLtoRGB
 * rebuilds each channel by sampling HueToChannel at the hue shifted by plus a third, by zero and
 * by minus a third.
 */
#include "support/RGBHSL.h"

#include <algorithm>
#include <cmath>

namespace {

// Nearest integer, ties to even (the default rounding mode), kept inside a channel's range.
int ToChannel(double value)
{
    return std::clamp(static_cast<int>(std::nearbyint(value * 255.0)), 0, 255);
}

} // namespace

void RGBtoHSL(TRGBColor Color, double& H, double& S, double& L)
{
    const double r = Color.R / 255.0, g = Color.G / 255.0, b = Color.B / 255.0;
    const double maxC = std::max({r, g, b});
    const double minC = std::min({r, g, b});
    L = (maxC + minC) / 2.0;
    // Equal channels are a grey, which has no hue, so hue and saturation are both set to 0.
    if (maxC == minC) {
        H = 0.0;
        S = 0.0;
        return;
    }
    const double d = maxC - minC;
    S = L <= 0.5 ? d / (maxC + minC) : d / (2.0 - maxC - minC);
    // Red is tested first, then green, then blue when channels share the maximum.
    if (r == maxC)
        H = (g - b) / d;
    else if (g == maxC)
        H = 2.0 + (b - r) / d;
    else
        H = 4.0 + (r - g) / d;
    H /= 6.0;
    // Magenta (255,0,255): red wins, H = (0 - 1) / 1 = -1, then -1/6, wrapped here to 5/6.
    if (H < 0.0)
        H += 1.0;
}

double HueToChannel(double M1, double M2, double Hue)
{
    if (Hue < 0.0)
        Hue += 1.0;
    else if (Hue > 1.0)
        Hue -= 1.0;
    if (Hue < 1.0 / 6.0)
        return M1 + (M2 - M1) * Hue * 6.0;
    if (Hue < 0.5)
        return M2;
    if (Hue < 2.0 / 3.0)
        return M1 + (M2 - M1) * (2.0 / 3.0 - Hue) * 6.0;
    return M1;
}

TRGBColor HSLtoRGB(double H, double S, double L)
{
    if (S == 0.0) {
        const int grey = ToChannel(L);
        return {grey, grey, grey};
    }
    // For L = 0.5 and S = 1, m2 = 1 and m1 = 0, so each channel spans the full 0..1 range.
    const double m2 = L <= 0.5 ? L * (1.0 + S) : L + S - L * S;
    const double m1 = 2.0 * L - m2;
    return {ToChannel(HueToChannel(m1, m2, H + 1.0 / 3.0)), ToChannel(HueToChannel(m1, m2, H)),
            ToChannel(HueToChannel(m1, m2, H - 1.0 / 3.0))};
}
