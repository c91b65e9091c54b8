// The window-size arithmetic and its application to a form.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>

#include "support/WindowSizeAdjusterUnit.h"

// Each expected value equals x * dpi / 96 under C++ integer division, which truncates toward zero:
// 13 at 120 is 16.25, giving 16, while -13 gives -16 and not the -17 that flooring would give; 1
// and -1 at 72 are 0.75 in size and both give 0.
TEST(WindowSizeArithmetic, ScaleTruncatesTowardZero)
{
    struct Case {
        int x, dpi, expected;
    };
    const Case cases[] = {
        {13, 120, 16}, {13, 96, 13}, {0, 120, 0}, {-13, 120, -16}, {517, 144, 775}, {351, 120, 438}, {1, 72, 0},
        {-1, 72, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wsa::ScaleValue(c.x, c.dpi), c.expected) << c.x << " at " << c.dpi;
}

// The rows expect a 22-pixel caption offset (18 for ToolWindow and Dialog) and a 3-pixel border;
// the fix's first field is the extra height and its second the extra width. For {26, 5} the
// caption is 4 over and the border 2 over, so the height grows by 4 + 2 = 6 and the width by 2 * 2
// = 4.
TEST(WindowSizeArithmetic, CaptionCorrectionOnlyForThickerFrames)
{
    using S = TFormBorderStyle;
    struct Case {
        int captionPlusTop, borderPlusLeft; // client origin offsets from the frame's top-left
        S style;
        TCaptionFix expected;
    };
    const Case cases[] = {
        {22, 3, S::Sizeable, {0, 0}},   // as designed
        {18, 3, S::ToolWindow, {0, 0}}, // tool windows expect 18
        {26, 3, S::Single, {4, 0}},     // 4 pixels taller caption: taller, not wider
        {22, 5, S::Sizeable, {2, 4}},   // thicker border: DY + DX higher, 2 * DX wider
        {26, 5, S::Sizeable, {6, 4}},
        {20, 6, S::Sizeable, {3, 6}},   // thinner caption counts as 0
        {10, 1, S::Sizeable, {0, 0}},   // thinner everywhere: nothing
        {22, 3, S::Dialog, {4, 0}},     // dialogs expect 18
    };
    for (const auto& c : cases) {
        // Absolute client and frame origins are passed, so only their differences should count; a
        // negative left checks that the sign of the origin plays no part.
        const int left = -40, top = 100; // a form partly off screen
        EXPECT_EQ(wsa::CaptionCorrection(left + c.borderPlusLeft, top + c.captionPlusTop, left, top, c.style), c.expected)
            << c.captionPlusTop << "/" << c.borderPlusLeft;
    }
}

// The fix's second field goes to the widths and its first to the heights, and a field of 0 counts
// as unset and stays 0. Scaling 517 x 351 at 120 gives 646.25 and 438.75, which truncate to 646
// and 438.
TEST(WindowSizeArithmetic, ConstraintsChangeOnlyWhereSet)
{
    TFormConstraints c{517, 351, 0, 0};
    EXPECT_EQ(wsa::ApplyCaptionFix(c, {6, 4}), (TFormConstraints{521, 357, 0, 0}));
    EXPECT_EQ(wsa::ApplyCaptionFix({0, 0, 800, 600}, {6, 4}), (TFormConstraints{0, 0, 804, 606}));
    EXPECT_EQ(wsa::ScaleConstraints(c, 120), (TFormConstraints{646, 438, 0, 0}));
    EXPECT_EQ(wsa::ScaleConstraints(c, 96), c);
}

// Positions are scaled like sizes: the left of -40 becomes -50, and the child's 13, 10 become 16,
// 12 after truncation.
TEST(WindowSizeAdjuster, ScalesAFormAndItsFreeControls)
{
    QWidget form;
    form.setMinimumSize(100, 80);
    form.setGeometry(-40, 20, 200, 160);
    auto* child = new QWidget(&form);
    child->setGeometry(13, 10, 40, 20);
    child->setMaximumWidth(60);

    TkvWindowSizeAdjuster adjuster;
    adjuster.PixelsPerInch = 120;
    adjuster.Adjust(&form, false);
    EXPECT_EQ(form.minimumSize(), QSize(125, 100));
    EXPECT_EQ(form.maximumWidth(), QWIDGETSIZE_MAX); // none stays none
    EXPECT_EQ(form.geometry(), QRect(-50, 25, 250, 200));
    EXPECT_EQ(child->geometry(), QRect(16, 12, 50, 25));
    EXPECT_EQ(child->maximumWidth(), 75);
}

TEST(WindowSizeAdjuster, At96PixelsPerInchNothingIsScaled)
{
    QWidget form;
    form.setMinimumSize(517, 351);
    form.setGeometry(10, 20, 600, 400);
    TkvWindowSizeAdjuster adjuster;
    adjuster.PixelsPerInch = 96;
    adjuster.Adjust(&form, true);
    EXPECT_EQ(form.minimumSize(), QSize(517, 351));
    EXPECT_EQ(form.size(), QSize(600, 400));
}

// At 120 the column's 61 gives 76.25, the heading's 30 gives 37.5 and the combo's 20 gives 25,
// each truncated.
TEST(WindowSizeAdjuster, ScalesGridRowsColumnsHeadingAndComboItems)
{
    QWidget form;
    auto* layout = new QVBoxLayout(&form);
    auto* grid = new QTableView(&form);
    QStandardItemModel model(2, 2);
    grid->setModel(&model);
    grid->setColumnWidth(1, 61);
    grid->horizontalHeader()->setFixedHeight(30);
    auto* combo = new QComboBox(&form);
    combo->addItems({"Live", "Beta"});
    SetComboItemHeight(combo, 20);
    auto* plain = new QComboBox(&form);
    const int plainHeight = ComboItemHeight(plain);
    layout->addWidget(grid);
    layout->addWidget(combo);
    layout->addWidget(plain);

    TkvWindowSizeAdjuster adjuster;
    adjuster.PixelsPerInch = 120;
    adjuster.Adjust(&form, false);
    EXPECT_EQ(grid->columnWidth(1), 76);
    EXPECT_EQ(HeadingHeight(grid->horizontalHeader()), 37) << "scaled from the heading's own height";
    EXPECT_EQ(ComboItemHeight(combo), 25);
    EXPECT_EQ(combo->view()->sizeHintForRow(0), 25) << "the list's rows take the height";
    // A combo without a set item height is scaled from the height it reported before the
    // adjustment.
    EXPECT_EQ(ComboItemHeight(plain), plainHeight * 120 / 96);
}
