// The colour conversions, the derived menu colours and the owner-drawn menu items.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QImage>
#include <QPainter>
#include <QStyleOptionMenuItem>

#include "support/RGBHSL.h"
#include "support/XPThemeSupportUnit.h"

// Found by argument lookup, so it lives beside the type's namespace.
std::ostream& operator<<(std::ostream& os, const TRGBColor& c)
{
    // Prints the three components in order. SCOPED_TRACE messages below and gtest's report for a
    // failing EXPECT_EQ on two TRGBColor values both go through this operator.
    return os << "(" << c.R << ", " << c.G << ", " << c.B << ")";
}

namespace {

// Each case pins the exact H, S and L that RGBtoHSL must give, all on a 0..1 scale, and then
// checks that HSLtoRGB turns them back into the same colour. The hue 1 - 128/1530 for {255, 0,
// 128} is one minus a sixth of 128/255: with red at the maximum, the hue lies just below zero and
// wraps round.
TEST(RGBHSL, KnownColoursAndRoundTrips)
{
    struct Case {
        TRGBColor rgb;
        double h, s, l;
    };
    const Case cases[] = {
        {{255, 0, 0}, 0.0, 1.0, 0.5},        {{0, 255, 0}, 1.0 / 3, 1.0, 0.5},
        {{0, 0, 255}, 2.0 / 3, 1.0, 0.5},    {{255, 255, 0}, 1.0 / 6, 1.0, 0.5}, // red wins the shared maximum
        {{0, 255, 255}, 0.5, 1.0, 0.5},      {{128, 128, 128}, 0.0, 0.0, 128 / 255.0},
        {{0, 0, 0}, 0.0, 0.0, 0.0},          {{255, 255, 255}, 0.0, 0.0, 1.0},
        {{255, 0, 128}, 1 - 128 / 1530.0, 1.0, 0.5},
    };
    for (const auto& c : cases) {
        // The trace prints the colour through the operator above, so a failure names its case.
        SCOPED_TRACE(::testing::Message() << c.rgb);
        double h, s, l;
        RGBtoHSL(c.rgb, h, s, l);
        // A tolerance of 1e-9 allows for floating-point rounding only, so a hue that is off by a
        // whole step still fails.
        EXPECT_NEAR(h, c.h, 1e-9);
        EXPECT_NEAR(s, c.s, 1e-9);
        EXPECT_NEAR(l, c.l, 1e-9);
        EXPECT_EQ(HSLtoRGB(h, s, l), c.rgb);
    }
    // Every colour of a coarse grid survives the round trip.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 51) {
                // The steps 15, 17 and 51 all divide 255, so each channel reaches both 0 and 255.
                // The grid holds 18 × 16 × 6 = 1728 colours.
                double h, s, l;
                RGBtoHSL({r, g, b}, h, s, l);
                // ASSERT_EQ stops at the first colour that fails instead of reporting every
                // failing colour of the grid.
                ASSERT_EQ(HSLtoRGB(h, s, l), (TRGBColor{r, g, b}));
            }
}

TEST(RGBHSL, GreyRoundsHalfToEven)
{
    // 0.5 * 255 = 127.5 goes to 128, the even neighbour.
    EXPECT_EQ(HSLtoRGB(0.3, 0.0, 0.5), (TRGBColor{128, 128, 128}));
    // Full lightness must come out as 255 in every channel, the top of the range.
    EXPECT_EQ(HSLtoRGB(0.0, 0.0, 1.0), (TRGBColor{255, 255, 255}));
}

// ComputeMenuColors takes a highlight, a face and the themed flag and gives the Selection, Gutter
// and Separator colours. Each input pair runs both ways because themed and classic use different
// lightness rules.
TEST(MenuColors, LightnessRulesThemedAndClassic)
{
    struct Case {
        TRGBColor highlight, face;
        bool themed;
        TMenuColors expected;
    };
    const Case cases[] = {
        // Worked out by hand: pure blue has L 0.5 and S 1, so m2 = 1 and m1 = 2L - 1; themed L = 0.86
        // (m1 0.72 -> 184), classic L = 0.914 (m1 0.828 -> 211). The grey face has L 240/255: themed
        // 0.92 L -> 221; classic 0.956 -> 244; classic separator 0.6 L -> 144.
        {{0, 0, 255}, {240, 240, 240}, true, {{184, 184, 255}, {221, 221, 221}, {221, 221, 221}}},
        {{0, 0, 255}, {240, 240, 240}, false, {{211, 211, 255}, {244, 244, 244}, {144, 144, 144}}},
        // A face of L 0.9 or less keeps its lightness when themed.
        {{49, 106, 197}, {236, 233, 216}, true, {{196, 213, 240}, {236, 233, 216}, {236, 233, 216}}},
        {{49, 106, 197}, {236, 233, 216}, false, {{219, 230, 246}, {246, 244, 236}, {177, 164, 94}}},
    };
    // In the third pair the face 236, 233, 216 has L = (236 + 216) / 2 / 255 ≈ 0.886, under the
    // 0.9 limit, so the themed gutter equals the face. The classic separator 177, 164, 94 has L ≈
    // 0.531, which is 0.6 of the face's.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.highlight << " " << c.face << " themed " << c.themed);
        const TMenuColors got = ComputeMenuColors(c.highlight, c.face, c.themed);
        // Each colour is compared on its own, so a failure names which of the three is wrong.
        EXPECT_EQ(got.Selection, c.expected.Selection);
        EXPECT_EQ(got.Gutter, c.expected.Gutter);
        EXPECT_EQ(got.Separator, c.expected.Separator);
    }
}

TEST(MenuColors, ThemeSupportOffUsesTheClassicRules)
{
    // The application palette's Highlight and Button colours are the inputs, so MenuColors() must
    // match ComputeMenuColors fed with them and the current theme switch.
    const QPalette p = QApplication::palette();
    const TRGBColor highlight{p.color(QPalette::Highlight).red(), p.color(QPalette::Highlight).green(),
                              p.color(QPalette::Highlight).blue()};
    const TRGBColor face{p.color(QPalette::Button).red(), p.color(QPalette::Button).green(),
                         p.color(QPalette::Button).blue()};
    EnableThemeSupport(false, true);
    EXPECT_FALSE(Themed());
    EXPECT_EQ(MenuColors(), ComputeMenuColors(highlight, face, false));
    // Switching back on tests the themed branch too and ends with theme support on.
    EnableThemeSupport(true, true);
    EXPECT_TRUE(Themed());
    EXPECT_EQ(MenuColors(), ComputeMenuColors(highlight, face, true));
}

TEST(ThemeSupport, ExcludedObjectsAndClassesAreNotThemed)
{
    QPushButton button;
    QCheckBox box;
    QLabel label, excludedLabel;
    // InitThemeSupport runs after the widgets exist. The exclusions added next decide what
    // AllowSubclassing answers.
    InitThemeSupport();
    AddThemeExcludedObject(&excludedLabel);
    // QPushButton and QCheckBox both derive from QAbstractButton, so this one class entry covers
    // the first two checks. excludedLabel is refused only through its object entry, which the
    // plain label shows by being allowed.
    AddThemeExcludedClass(&QAbstractButton::staticMetaObject);
    // Descendants of an excluded class are refused too.
    EXPECT_FALSE(XPThemeSupportTool->AllowSubclassing(&button));
    EXPECT_FALSE(XPThemeSupportTool->AllowSubclassing(&box));
    EXPECT_FALSE(XPThemeSupportTool->AllowSubclassing(&excludedLabel));
    EXPECT_TRUE(XPThemeSupportTool->AllowSubclassing(&label));
}

// One menu item drawn by the style into a picture prefilled with a marker colour.
class MenuItemDrawing : public ::testing::Test {
protected:
    // Every case starts with theme support and the XP menu style on, a near-white window colour
    // and a pure blue highlight, so the expected pixels can be written as fixed values.
    void SetUp() override
    {
        EnableThemeSupport(true, true);
        SetXPMenuStyle(true);
        palette.setColor(QPalette::Window, QColor(250, 250, 250));
        palette.setColor(QPalette::Highlight, QColor(0, 0, 255));
    }
    // The option is taken by value. The rect, palette and font set here override whatever the
    // caller left, so each test sets only the type, text, state and check fields.
    QImage Draw(QStyleOptionMenuItem option)
    {
        option.rect = QRect(0, 0, 120, 22);
        option.palette = palette;
        option.font = QApplication::font();
        option.fontMetrics = QFontMetrics(option.font);
        // The image is filled with the marker before painting, so any pixel the style does not
        // paint still reads 1, 2, 3 afterwards.
        QImage image(120, 22, QImage::Format_ARGB32);
        image.fill(marker);
        QPainter painter(&image);
        // No widget is passed, so the drawing depends only on the option.
        style.drawControl(QStyle::CE_MenuItem, &option, &painter, nullptr);
        return image;
    }
    // Converts the unit's colour type so it can be compared with pixelColor results.
    static QColor Q(TRGBColor c) { return QColor(c.R, c.G, c.B); }
    TkvXPMenuStyle style;
    QPalette palette;
    // A case that expects 1, 2, 3 at a point expects that point to be left unpainted.
    const QColor marker{1, 2, 3};
};

TEST_F(MenuItemDrawing, HighlightBoxGutterAndCheckBox)
{
    const TMenuColors colors = MenuColors();
    struct Case {
        const char* name;
        bool enabled, selected, checked, radio;
        QColor atGutter;   // (5, 11): inside the gutter and the check box
        QColor atText;     // (100, 11): far right, beyond the caption
        QColor atTopEdge;  // (60, 1): the highlight box's frame
    };
    // Plain shows the gutter and the window colour elsewhere. Selected fills the row with the
    // Selection colour, and the top edge shows the blue frame. Disabled paints only the gutter.
    // Checked puts (5, 11) inside the check box, which is expected to be filled with the Selection
    // colour.
    const Case cases[] = {
        {"plain", true, false, false, false, Q(colors.Gutter), QColor(250, 250, 250), QColor(250, 250, 250)},
        {"selected", true, true, false, false, Q(colors.Selection), Q(colors.Selection), QColor(0, 0, 255)},
        {"selected but disabled: no box, no background", false, true, false, false, Q(colors.Gutter), QColor(1, 2, 3),
         QColor(1, 2, 3)},
        {"checked", true, false, true, false, Q(colors.Selection), QColor(250, 250, 250), QColor(250, 250, 250)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStyleOptionMenuItem option;
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.text = "Item";
        option.state = QStyle::State_None;
        if (c.enabled) option.state |= QStyle::State_Enabled;
        if (c.selected) option.state |= QStyle::State_Selected;
        option.checkType = c.radio ? QStyleOptionMenuItem::Exclusive : QStyleOptionMenuItem::NonExclusive;
        option.checked = c.checked;
        // Each case draws into a fresh image, so nothing carries over from the previous case.
        const QImage image = Draw(option);
        EXPECT_EQ(image.pixelColor(5, 11), c.atGutter);
        EXPECT_EQ(image.pixelColor(100, 11), c.atText);
        EXPECT_EQ(image.pixelColor(60, 1), c.atTopEdge);
    }
}

TEST_F(MenuItemDrawing, CheckedItemsShowTheirGlyphCentredInAFramedBox)
{
    for (bool radio : {false, true}) {
        SCOPED_TRACE(radio ? "radio" : "check");
        QStyleOptionMenuItem option;
        option.menuItemType = QStyleOptionMenuItem::Normal;
        option.text = "Item";
        option.state = QStyle::State_Enabled;
        option.checkType = radio ? QStyleOptionMenuItem::Exclusive : QStyleOptionMenuItem::NonExclusive;
        option.checked = true;
        const QImage image = Draw(option);
        // Box C spans x 0..19, y 1..20; its frame is the highlight colour.
        EXPECT_EQ(image.pixelColor(0, 11), QColor(0, 0, 255));
        EXPECT_EQ(image.pixelColor(19, 11), QColor(0, 0, 255));
        EXPECT_EQ(image.pixelColor(10, 1), QColor(0, 0, 255));
        // The 9x9 glyph sits at ((20-9)/2, 1+(20-9)/2) = (5, 6); compare it pixel by pixel.
        const QImage glyph = radio ? RadioGlyph() : CheckGlyph();
        // Only fully opaque glyph pixels are compared. A pixel with any transparency takes part of
        // its final colour from what lies under it, so it has no fixed expected value.
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x) {
                if (glyph.pixelColor(x, y).alpha() == 255) {
                    // The ASSERT stops at the first differing pixel and prints its glyph
                    // coordinates.
                    ASSERT_EQ(image.pixelColor(5 + x, 6 + y), glyph.pixelColor(x, y)) << x << "," << y;
                }
            }
    }
    // The tick's black stroke and the dot's middle.
    EXPECT_EQ(CheckGlyph().pixelColor(2, 5), QColor(0, 0, 0));
    // These samples pin the glyph images themselves. Without them, a glyph that became fully
    // transparent would pass the loop above, because the loop would compare nothing.
    EXPECT_EQ(CheckGlyph().pixelColor(7, 1), QColor(192, 192, 192));
    EXPECT_EQ(RadioGlyph().pixelColor(4, 4), QColor(0, 0, 0));
    // The radio glyph's corner is transparent, so the loop above skips it.
    EXPECT_EQ(RadioGlyph().pixelColor(0, 0).alpha(), 0);
}

TEST_F(MenuItemDrawing, SeparatorLineFromTheGutterToNearTheRightEdge)
{
    QStyleOptionMenuItem option;
    option.menuItemType = QStyleOptionMenuItem::Separator;
    // Selected is set so that the gutter check fails if a separator takes the selection fill
    // there.
    option.state = QStyle::State_Enabled | QStyle::State_Selected;
    const QImage image = Draw(option);
    const QColor line = Q(MenuColors().Separator);
    EXPECT_EQ(image.pixelColor(5, 11), Q(MenuColors().Gutter)); // a separator always has its gutter
    // The line runs from x 32 to x 110 inclusive on the middle row, y 11. The pixels just outside
    // both ends must not carry its colour.
    EXPECT_EQ(image.pixelColor(32, 11), line);
    EXPECT_EQ(image.pixelColor(110, 11), line);
    EXPECT_NE(image.pixelColor(31, 11), line);
    EXPECT_NE(image.pixelColor(111, 11), line);
}

TEST_F(MenuItemDrawing, MeasureAddsRoomForGutterAndShortcutAndOnePixelOfHeight)
{
    struct Case {
        const char* name;
        QStyleOptionMenuItem::MenuItemType type;
        const char* text;
        bool menuStyle;
        int extraWidth, extraHeight;
    };
    const Case cases[] = {
        {"plain", QStyleOptionMenuItem::Normal, "Item", true, 22, 1},
        {"shortcut", QStyleOptionMenuItem::Normal, "Item\tCtrl+I", true, 42, 1},
        {"sub-menu", QStyleOptionMenuItem::SubMenu, "More", true, 42, 1},
        {"separator", QStyleOptionMenuItem::Separator, "", true, 22, 1},
        {"menu style off", QStyleOptionMenuItem::Normal, "Item\tCtrl+I", false, 0, 0},
        {"menu style off, separator", QStyleOptionMenuItem::Separator, "", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The menu style is switched per case, while the same style object is measured each time.
        SetXPMenuStyle(c.menuStyle);
        QStyleOptionMenuItem option;
        option.menuItemType = c.type;
        option.text = c.text;
        option.state = QStyle::State_Enabled;
        option.font = QApplication::font();
        option.font.setFamily("Verdana");
        option.fontMetrics = QFontMetrics(option.font);
        // The same option and content size go to the base style and to this style, so the
        // difference shows only what this style adds. That is 22 for the gutter, 20 more when a
        // tab-separated shortcut or a sub-menu needs room, and 1 in height; with the menu style
        // off, nothing is added.
        const QSize content(60, 18);
        const QSize base = style.baseStyle()->sizeFromContents(QStyle::CT_MenuItem, &option, content, nullptr);
        const QSize got = style.sizeFromContents(QStyle::CT_MenuItem, &option, content, nullptr);
        EXPECT_EQ(got.width() - base.width(), c.extraWidth);
        EXPECT_EQ(got.height() - base.height(), c.extraHeight);
    }
    // Restores the setting SetUp chose, so the last case's off state does not stay in force.
    SetXPMenuStyle(true);
}

} // namespace
