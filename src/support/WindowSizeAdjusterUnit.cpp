/*
 * Scales a form and its controls from 96 DPI to the screen's resolution, or to a set
 * PixelsPerInch. Adjust saves the form's size limits into the adjuster and replaces them, may
 * widen the saved limits for an oversized caption or border, scales the form's geometry and
 * limits, then writes the limits back. It then walks every child widget recursively through
 * ScaleControl. The wsa functions hold the arithmetic; the unnamed helpers convert between Qt's
 * size limits and the adjuster's, where 0 means no limit.
 */
#include "support/WindowSizeAdjusterUnit.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>

#include <algorithm>

TkvWindowSizeAdjuster* WindowSizeAdjuster = nullptr;

namespace wsa {

int ScaleValue(int x, int pixelsPerInch)
{
    // The result truncates toward zero: at 120 DPI, 75 becomes 93.75 and then 93.
    return static_cast<int>(x * (static_cast<double>(pixelsPerInch) / 96.0));
}

int ExpectedCaptionHeight(TFormBorderStyle style)
{
    switch (style) {
    case TFormBorderStyle::Single:
    case TFormBorderStyle::Sizeable:
        return 22;
    default:
        return 18;
    }
}

TCaptionFix CaptionCorrection(int clientX, int clientY, int left, int top, TFormBorderStyle style)
{
    // A Sizeable form with frame top 100 and client top 130 gives dy = 130 - 100 - 22 = 8. Frame
    // left 10 and client left 13 give dx = 0, so the fix is {8, 0}.
    int dy = clientY - top - ExpectedCaptionHeight(style);
    int dx = clientX - left - 3;
    // When neither gap exceeds what is expected, the default fix is returned, which
    // FixCaptionHeight treats as nothing to do.
    if (dy <= 0 && dx <= 0)
        return {};
    dy = std::max(dy, 0);
    dx = std::max(dx, 0);
    // With dy = 8 and dx = 2, the fix is {10, 4}: the height grows by dy plus dx and the width by
    // twice dx.
    return {dy + dx, 2 * dx};
}

TFormConstraints ApplyCaptionFix(TFormConstraints c, const TCaptionFix& fix)
{
    // Only limits that are set (above 0) move, so 0 keeps meaning "no limit".
    if (c.MaxHeight > 0)
        c.MaxHeight += fix.ExtraHeight;
    if (c.MinHeight > 0)
        c.MinHeight += fix.ExtraHeight;
    if (c.MaxWidth > 0)
        c.MaxWidth += fix.ExtraWidth;
    if (c.MinWidth > 0)
        c.MinWidth += fix.ExtraWidth;
    return c;
}

TFormConstraints ScaleConstraints(TFormConstraints c, int pixelsPerInch)
{
    auto scale = [&](int& v) {
        if (v > 0)
            v = ScaleValue(v, pixelsPerInch);
    };
    scale(c.MinWidth);
    scale(c.MinHeight);
    scale(c.MaxWidth);
    scale(c.MaxHeight);
    return c;
}

} // namespace wsa

namespace {

// Qt marks "no maximum" with QWIDGETSIZE_MAX; the adjuster's 0.
int FromQtMax(int v) { return v >= QWIDGETSIZE_MAX ? 0 : v; }
int ToQtMax(int v) { return v <= 0 ? QWIDGETSIZE_MAX : v; }

TFormConstraints ReadConstraints(const QWidget* w)
{
    return {w->minimumWidth(), w->minimumHeight(), FromQtMax(w->maximumWidth()), FromQtMax(w->maximumHeight())};
}

void WriteConstraints(QWidget* w, const TFormConstraints& c)
{
    w->setMaximumWidth(ToQtMax(c.MaxWidth));
    w->setMaximumHeight(ToQtMax(c.MaxHeight));
    w->setMinimumWidth(c.MinWidth);
    w->setMinimumHeight(c.MinHeight);
}

TFormBorderStyle BorderStyleOf(const QWidget* form)
{
    // Qt window types are mapped onto the border styles that CaptionCorrection distinguishes.
    // Anything else with a frame counts as Sizeable.
    if (form->windowType() == Qt::Tool)
        return TFormBorderStyle::SizeToolWin;
    if (form->windowType() == Qt::Dialog)
        return TFormBorderStyle::Dialog;
    if (form->windowFlags() & Qt::FramelessWindowHint)
        return TFormBorderStyle::None;
    return TFormBorderStyle::Sizeable;
}

// Gives every row of a combo box's list the same, set height.
class TItemHeightDelegate : public QStyledItemDelegate {
public:
    // The delegate is parented to the combo box, so Qt deletes it together with the box.
    TItemHeightDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), height_};
    }
    int height_;
};

} // namespace

int ComboItemHeight(QComboBox* combo)
{
    // This reads back a height set by SetComboItemHeight. Otherwise it uses the larger of the
    // font's line height and the first row's hint, or the font height alone for an empty list.
    if (auto* set = dynamic_cast<TItemHeightDelegate*>(combo->itemDelegate()))
        return set->height_;
    const int text = combo->fontMetrics().height();
    return combo->count() > 0 ? std::max(text, combo->view()->sizeHintForRow(0)) : text;
}

void SetComboItemHeight(QComboBox* combo, int height)
{
    // The existing delegate is reused, so repeated calls do not stack new delegates.
    if (auto* set = dynamic_cast<TItemHeightDelegate*>(combo->itemDelegate()))
        set->height_ = height;
    else
        combo->setItemDelegate(new TItemHeightDelegate(height, combo));
}

int HeadingHeight(QHeaderView* heading)
{
    // Equal minimum and maximum above 0 mean setFixedHeight was applied earlier, so that height is
    // read back instead of the hint.
    if (heading->minimumHeight() > 0 && heading->minimumHeight() == heading->maximumHeight())
        return heading->minimumHeight();
    return heading->sizeHint().height();
}

void TkvWindowSizeAdjuster::SaveConstraints(QWidget* form)
{
    auto c = ReadConstraints(form);
    MinWidth = c.MinWidth;
    MinHeight = c.MinHeight;
    MaxWidth = c.MaxWidth;
    MaxHeight = c.MaxHeight;
    // The form gets the default limits until RestoreConstraints writes the saved, possibly
    // adjusted ones back.
    WriteConstraints(form, {});
}

void TkvWindowSizeAdjuster::RestoreConstraints(QWidget* form)
{
    WriteConstraints(form, {MinWidth, MinHeight, MaxWidth, MaxHeight});
}

void TkvWindowSizeAdjuster::FixCaptionHeight(QWidget* form, bool fixCaption)
{
    if (!fixCaption)
        return;
    // This is the client area's screen origin. Its distance from the frame's corner shows how tall
    // the caption and how thick the border really are.
    QPoint client = form->mapToGlobal(QPoint(0, 0));
    QRect frame = form->frameGeometry();
    TCaptionFix fix = wsa::CaptionCorrection(client.x(), client.y(), frame.left(), frame.top(), BorderStyleOf(form));
    if (fix == TCaptionFix{})
        return;
    auto c = wsa::ApplyCaptionFix({MinWidth, MinHeight, MaxWidth, MaxHeight}, fix);
    MinWidth = c.MinWidth;
    MinHeight = c.MinHeight;
    MaxWidth = c.MaxWidth;
    MaxHeight = c.MaxHeight;
    // The height is resized first and the width second.
    form->resize(form->width(), form->height() + fix.ExtraHeight);
    form->resize(form->width() + fix.ExtraWidth, form->height());
}

int TkvWindowSizeAdjuster::Scale(int x) const
{
    return wsa::ScaleValue(x, dpi_);
}

void TkvWindowSizeAdjuster::Adjust(QWidget* form, bool fixCaption)
{
    SaveConstraints(form);
    FixCaptionHeight(form, fixCaption);
    // A positive PixelsPerInch overrides the screen. Otherwise the screen's logical DPI is used,
    // or 96 when there is no screen at all.
    dpi_ = PixelsPerInch;
    if (dpi_ <= 0) {
        QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
        dpi_ = screen ? qRound(screen->logicalDotsPerInch()) : 96;
    }
    // At 96 DPI nothing is scaled, but the limits, including any caption fix, must still be
    // restored.
    if (dpi_ == 96) {
        RestoreConstraints(form);
        return;
    }
    // Qt layouts place the controls, so there are no anchors to park while scaling.
    auto c = wsa::ScaleConstraints({MinWidth, MinHeight, MaxWidth, MaxHeight}, dpi_);
    MinWidth = c.MinWidth;
    MinHeight = c.MinHeight;
    MaxWidth = c.MaxWidth;
    MaxHeight = c.MaxHeight;
    QRect g = form->geometry();
    // Position and size are both scaled. At 144 DPI, a form at (100,50) with size 400x300 moves to
    // (150,75) with size 600x450.
    form->setGeometry(Scale(g.left()), Scale(g.top()), Scale(g.width()), Scale(g.height()));
    RestoreConstraints(form);
    // Only direct children are listed here; ScaleControl recurses into their own children.
    for (QWidget* child : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        ScaleControl(child);
}

void TkvWindowSizeAdjuster::ScaleControl(QWidget* control)
{
    // The limits are read and scaled before being replaced, so the scaled values come from the
    // control's current ones.
    auto c = wsa::ScaleConstraints(ReadConstraints(control), dpi_);
    WriteConstraints(control, {});
    // A control inside a layout is placed by it; only free-standing controls keep scaled geometry.
    QWidget* parent = control->parentWidget();
    bool managed = parent && parent->layout() && parent->layout()->indexOf(control) >= 0;
    if (!managed && !control->isWindow()) {
        QRect g = control->geometry();
        control->setGeometry(Scale(g.left()), Scale(g.top()), Scale(g.width()), Scale(g.height()));
    }
    WriteConstraints(control, c);
    if (auto* table = qobject_cast<QTableView*>(control)) {
        for (QHeaderView* header : {table->verticalHeader(), table->horizontalHeader()}) {
            // Remember every section before the default changes, since that may reset them.
            std::vector<int> sizes;
            for (int i = 0; i < header->count(); ++i)
                sizes.push_back(header->sectionSize(i));
            // At 120 DPI, a default of 20 becomes 25, and each saved section size is scaled by the
            // same factor.
            header->setDefaultSectionSize(Scale(header->defaultSectionSize()));
            for (int i = 0; i < static_cast<int>(sizes.size()); ++i)
                header->resizeSection(i, Scale(sizes[i]));
        }
        QHeaderView* heading = table->horizontalHeader();
        // Fixing the heading's height lets HeadingHeight read that exact value back later.
        heading->setFixedHeight(Scale(HeadingHeight(heading)));
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        // The row height is scaled from the current item height and stored in the delegate.
        SetComboItemHeight(combo, Scale(ComboItemHeight(combo)));
    }
    const bool grid = qobject_cast<QTableView*>(control) != nullptr;
    for (QWidget* child : control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // A grid's headings are its own parts, sized above; their fixed height is not a constraint.
        if (grid && qobject_cast<QHeaderView*>(child))
            continue;
        ScaleControl(child);
    }
}

void AdjustFormSize(QWidget* form, bool fixCaption)
{
    // One adjuster is created on first use and kept for all forms. Each Adjust overwrites its
    // resolution and saved limits.
    if (!WindowSizeAdjuster)
        WindowSizeAdjuster = new TkvWindowSizeAdjuster;
    WindowSizeAdjuster->Adjust(form, fixCaption);
}
