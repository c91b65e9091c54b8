#pragma once
// Colour conversions between RGB (0..255 per channel) and HSL (each of H, S, L in 0..1; hue 0 is
// red), as the menu style uses them to derive its colours from the system colours.
#include <cstdint>

struct TRGBColor {
    int R = 0, G = 0, B = 0;
    friend bool operator==(const TRGBColor&, const TRGBColor&) = default;
};

void RGBtoHSL(TRGBColor Color, double& H, double& S, double& L);
TRGBColor HSLtoRGB(double H, double S, double L);
// One channel of HSLtoRGB from the two intermediate values and a hue (wrapped into 0..1).
double HueToChannel(double M1, double M2, double Hue);
