#pragma once
// Makes a form laid out for 96 pixels per inch and a standard caption look the same on the running
// system: grows it when the caption or borders are thicker than expected, and scales the form, its
// size constraints and its controls by the screen's pixel density. The arithmetic is kept in pure
// functions; the adjuster applies it to Qt widgets.

class QComboBox;
class QHeaderView;
class QWidget;

// Size constraints; 0 means none.
struct TFormConstraints {
    int MinWidth = 0;
    int MinHeight = 0;
    int MaxWidth = 0;
    int MaxHeight = 0;
    bool operator==(const TFormConstraints&) const = default;
};

enum class TFormBorderStyle { None, Single, Sizeable, Dialog, ToolWindow, SizeToolWin };

// How much a form grows so that its client area keeps its designed size.
struct TCaptionFix {
    int ExtraHeight = 0;
    int ExtraWidth = 0;
    bool operator==(const TCaptionFix&) const = default;
};

namespace wsa {
// X * dpi / 96 (as a double), truncated toward zero.
int ScaleValue(int x, int pixelsPerInch);
// The caption height a design assumes for a border style: 22 for single or sizeable, else 18.
int ExpectedCaptionHeight(TFormBorderStyle style);
// The growth for a form whose client origin sits at (clientX, clientY) on screen while its frame
// starts at (left, top). No growth when neither the caption nor the border is thicker than expected.
TCaptionFix CaptionCorrection(int clientX, int clientY, int left, int top, TFormBorderStyle style);
// Constraints after a caption correction: heights grow by DY + DX, widths by 2 * DX (only those set).
TFormConstraints ApplyCaptionFix(TFormConstraints c, const TCaptionFix& fix);
// Each constraint that is set, scaled.
TFormConstraints ScaleConstraints(TFormConstraints c, int pixelsPerInch);
} // namespace wsa

class TkvWindowSizeAdjuster {
public:
    // The form's constraints while it is being adjusted.
    int MinWidth = 0;
    int MinHeight = 0;
    int MaxWidth = 0;
    int MaxHeight = 0;
    // Pixels per inch to scale to; 0 reads the form's screen.
    int PixelsPerInch = 0;

    void Adjust(QWidget* form, bool fixCaption);
    void SaveConstraints(QWidget* form);
    void RestoreConstraints(QWidget* form);
    void FixCaptionHeight(QWidget* form, bool fixCaption);
    int Scale(int x) const;
    void ScaleControl(QWidget* control);

private:
    int dpi_ = 96;
};

extern TkvWindowSizeAdjuster* WindowSizeAdjuster;

// A combo box's item height: the height of each row of its drop-down list.
int ComboItemHeight(QComboBox* combo);
void SetComboItemHeight(QComboBox* combo, int height);
// A grid's heading height: the fixed height when one is set, else the height the heading asks for.
int HeadingHeight(QHeaderView* heading);

void AdjustFormSize(QWidget* form, bool fixCaption);
