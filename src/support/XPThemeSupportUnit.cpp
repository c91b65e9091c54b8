/*
 * Keeps one process-wide theme state (switches, excluded objects and classes, derived menu colours
 * and two glyphs) behind ThemeData, and gives popup menus a flat look through a proxy style.
 * InitThemeSupport creates the single tool, installs it as an application event filter so a
 * palette change recomputes the colours, and loads the glyphs; EnableThemeSupport and
 * HookPopupMenu call it first. Menu colours are worked out lazily from the application palette by
 * lightness rules. A hooked menu's style sends each menu-item measure and draw to the tool, which
 * uses its own look only while the menu style is on.
 */
#include "support/XPThemeSupportUnit.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QStyleOptionMenuItem>

#include <algorithm>

// Created once by InitThemeSupport and never deleted; it stays null until then, which is how
// InitThemeSupport tells a first call from a repeat.
TkvXPThemeSupportTool* XPThemeSupportTool = nullptr;

namespace {

// Everything here is used on the main thread only.
struct TThemeState {
    bool ThemesAvailable = true; // Qt's style always paints the windows
    // Set by EnableThemeSupport; Themed only follows it after UpdateThemeState runs.
    bool ThemeSupportEnabled = false;
    // Cached ThemesAvailable && ThemeSupportEnabled; it picks the themed or the classic lightness
    // rules in ComputeMenuColors.
    bool Themed = false;
    // Read at HookPopupMenu time and again on every measure and draw, so switching it off later
    // returns hooked menus to the base style's look.
    bool XPMenuStyle = false;
    std::vector<QObject*> ExcludedObjects;
    // Matched through QMetaObject::inherits, so excluding a class also excludes every subclass of
    // it.
    std::vector<const QMetaObject*> ExcludedClasses;
    TMenuColors Colors;
    // Created for the first hooked menu, then shared by all hooked menus and their submenus.
    TkvXPMenuStyle* MenuStyle = nullptr;
    // Becomes true only once the colours were computed with an application present, so MenuColors
    // keeps recomputing until qApp exists.
    bool ColorsComputed = false;
    // Both glyphs are made together by LoadGlyphs, so a null CheckGlyph means neither exists yet.
    QImage CheckGlyph;
    QImage RadioGlyph;
};

// A function-local static is built on first use, whatever order the globals are initialised in.
TThemeState& ThemeData()
{
    static TThemeState state;
    return state;
}

QColor ToQColor(TRGBColor c)
{
    return QColor(c.R, c.G, c.B);
}

TRGBColor FromQColor(const QColor& c)
{
    return {c.red(), c.green(), c.blue()};
}

// Changes only the lightness of a colour.
template <typename Rule>
TRGBColor WithLightness(TRGBColor color, Rule rule)
{
    // The round trip through HSL keeps hue and saturation; rule receives the old lightness on the
    // scale RGBtoHSL uses and returns the new one.
    double h, s, l;
    RGBtoHSL(color, h, s, l);
    return HSLtoRGB(h, s, rule(l));
}

QImage GlyphFromRows(const char* const (&rows)[9])
{
    // Each character becomes one pixel: '#' black, '+' silver (192, 192, 192), anything else
    // transparent. Each of the 9 rows must therefore hold at least 9 characters.
    QImage image(9, 9, QImage::Format_ARGB32);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            const char c = rows[y][x];
            image.setPixelColor(x, y, c == '#'   ? QColor(0, 0, 0)
                                      : c == '+' ? QColor(192, 192, 192)
                                                 : QColor(Qt::transparent));
        }
    return image;
}

void Frame(QPainter* p, const QRect& r, const QColor& color)
{
    p->setPen(QPen(color, 1, Qt::SolidLine));
    p->setBrush(Qt::NoBrush);
    // Shrinking by one pixel on the right and bottom keeps the 1-pixel outline inside r instead of
    // one pixel past it.
    p->drawRect(r.adjusted(0, 0, -1, -1));
}

// A rectangle filled with one colour and outlined with a solid 1-pixel pen of another.
void FillFramed(QPainter* p, const QRect& r, const QColor& fill, const QColor& frame)
{
    p->fillRect(r, fill);
    Frame(p, r, frame);
}

// Rectangles are given as the left, top and the exclusive right and bottom edges.
QRect Edges(int left, int top, int right, int bottom)
{
    // Negative spans clamp to zero: Edges(10, 5, 8, 20) gives an empty 0 by 15 rectangle instead
    // of a negative width.
    return QRect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// The glyph pictures, row by row from the top: '.' white (transparent), '#' black, '+' silver.
const char* const kCheckRows[9] = {
    ".........", ".......+.", "......+#.", ".+...+##.", ".#+.+##..",
    ".##+##...", "..###....", "...#.....", ".........",
};
const char* const kRadioRows[9] = {
    ".........", ".........", "...###...", "..#####..", "..#####..",
    "..#####..", "...###...", ".........", ".........",
};

void LoadGlyphs()
{
    auto& s = ThemeData();
    if (s.CheckGlyph.isNull()) {
        s.CheckGlyph = GlyphFromRows(kCheckRows);
        s.RadioGlyph = GlyphFromRows(kRadioRows);
    }
}

void HookMenuTree(QMenu* menu, TkvXPMenuStyle* style)
{
    // Sets the style on this menu, then recurses through every action's submenu, so nested
    // submenus share the same owner-drawn style.
    menu->setStyle(style);
    for (QAction* action : menu->actions())
        if (QMenu* sub = action->menu())
            HookMenuTree(sub, style);
}

} // namespace

TMenuColors ComputeMenuColors(TRGBColor Highlight, TRGBColor BtnFace, bool Themed)
{
    TMenuColors c;
    if (Themed) {
        // The themed selection moves 80% of the way toward lightness 0.95: a highlight at 0.5
        // becomes 0.5 + 0.45 * 0.8 = 0.86.
        c.Selection = WithLightness(Highlight, [](double l) { return l + (0.95 - l) * 0.8; });
        // Only a near-white face (above 0.9) is darkened by 8%, so 0.95 becomes 0.874; darker
        // faces keep their lightness. The separator shares this gutter colour.
        c.Gutter = WithLightness(BtnFace, [](double l) { return l > 0.9 ? l * 0.92 : l; });
        c.Separator = c.Gutter;
    } else {
        c.Selection = WithLightness(Highlight, [](double l) { return l + (0.96 - l) * 0.9; });
        // The classic gutter moves 80% toward 0.96 (0.8 becomes 0.928). The separator is the face
        // at 60% lightness (0.8 becomes 0.48).
        c.Gutter = WithLightness(BtnFace, [](double l) { return l + (0.96 - l) * 0.8; });
        c.Separator = WithLightness(BtnFace, [](double l) { return l * 0.6; });
    }
    return c;
}

void InitThemeSupport()
{
    // Idempotent: a second call returns at once, so callers may run it before any theme work.
    if (XPThemeSupportTool)
        return;
    XPThemeSupportTool = new TkvXPThemeSupportTool;
    LoadGlyphs();
    // With no application object no filter is installed, and later palette changes do not reach
    // this tool.
    if (qApp)
        qApp->installEventFilter(XPThemeSupportTool);
    UpdateThemeState();
}

void DisableWindowsGhosting() {}

void EnableThemeSupport(bool Enable, bool UpdateColors)
{
    InitThemeSupport();
    // With UpdateColors false, Themed and the colours keep their old values until the next
    // UpdateThemeState.
    ThemeData().ThemeSupportEnabled = Enable;
    if (UpdateColors)
        UpdateThemeState();
}

void ApplyThemeToForms(std::initializer_list<QObject*> Exclusions)
{
    auto& s = ThemeData();
    // While themes are off the exclusions are not even recorded.
    if (!s.ThemesAvailable || !s.ThemeSupportEnabled)
        return;
    for (QObject* object : Exclusions)
        AddThemeExcludedObject(object);
    // Every form is already painted by the application's style; the excluded ones would be left
    // alone, and there is no frame rendering policy to change on this desktop.
}

void SetXPMenuStyle(bool On)
{
    ThemeData().XPMenuStyle = On;
}

void HookPopupMenu(TkvXPThemeSupportTool* Tool, QMenu* Popup)
{
    auto& s = ThemeData();
    // The menu-style switch is checked at hook time: a menu passed while it is off is never
    // hooked, even if the switch is turned on later.
    if (!Popup || !s.XPMenuStyle)
        return;
    InitThemeSupport();
    // Only the first call's Tool is kept; later hooks reuse that style whatever Tool they pass.
    if (!s.MenuStyle)
        s.MenuStyle = new TkvXPMenuStyle(Tool); // lives as long as the program, like the menus
    HookMenuTree(Popup, s.MenuStyle);
}

void AddThemeExcludedObject(QObject* Object)
{
    auto& list = ThemeData().ExcludedObjects;
    // A linear search keeps the list free of duplicates.
    if (std::find(list.begin(), list.end(), Object) == list.end())
        list.push_back(Object);
}

void AddThemeExcludedClass(const QMetaObject* Class)
{
    auto& list = ThemeData().ExcludedClasses;
    if (std::find(list.begin(), list.end(), Class) == list.end())
        list.push_back(Class);
}

bool ThemeSupportEnabled() { return ThemeData().ThemeSupportEnabled; }
bool Themed() { return ThemeData().Themed; }
bool XPMenuStyle() { return ThemeData().XPMenuStyle; }

TMenuColors MenuColors()
{
    // Colours are computed lazily on first use.
    if (!ThemeData().ColorsComputed)
        UpdateThemeState();
    return ThemeData().Colors;
}

TRGBColor MenuSelectionColor() { return MenuColors().Selection; }
TRGBColor MenuGutterColor() { return MenuColors().Gutter; }
TRGBColor MenuSeparatorColor() { return MenuColors().Separator; }

void UpdateThemeState()
{
    auto& s = ThemeData();
    s.Themed = s.ThemesAvailable && s.ThemeSupportEnabled;
    // Before the application exists, a default-constructed palette supplies the colours.
    const QPalette palette = qApp ? QApplication::palette() : QPalette();
    s.Colors = ComputeMenuColors(FromQColor(palette.color(QPalette::Highlight)),
                                 FromQColor(palette.color(QPalette::Button)), s.Themed);
    s.ColorsComputed = qApp != nullptr;
}

void TkvXPThemeSupportTool::ThemeChanged()
{
    UpdateThemeState();
}

bool TkvXPThemeSupportTool::AllowSubclassing(const QObject* Control) const
{
    const auto& s = ThemeData();
    // Exact objects are checked first, then each excluded class through inherits. A null Control
    // fails only when null itself was added as an object.
    if (std::find(s.ExcludedObjects.begin(), s.ExcludedObjects.end(), Control) != s.ExcludedObjects.end())
        return false;
    for (const QMetaObject* cls : s.ExcludedClasses)
        if (Control && Control->metaObject()->inherits(cls))
            return false;
    return true;
}

bool TkvXPThemeSupportTool::eventFilter(QObject* watched, QEvent* event)
{
    // Only the application's palette change triggers a recompute. The event is then passed to the
    // base filter, so this filter never consumes an event.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        ThemeChanged();
    return QObject::eventFilter(watched, event);
}

const QImage& CheckGlyph()
{
    LoadGlyphs();
    return ThemeData().CheckGlyph;
}

const QImage& RadioGlyph()
{
    LoadGlyphs();
    return ThemeData().RadioGlyph;
}

void TkvXPThemeSupportTool::MenuItemMeasure(const QStyleOptionMenuItem& Item, const QStyle& Framework,
                                            const QWidget* Menu, int& Width, int& Height) const
{
    const bool xpStyle = ThemeData().XPMenuStyle;
    // Measured in the font the item is drawn in.
    QStyleOptionMenuItem verdana(Item);
    // Measuring in Verdana matches the font MenuItemAdvancedDraw paints with, so text widths
    // agree. Only the copy is changed; Item is left untouched.
    if (xpStyle && verdana.font.family() != QLatin1String("Verdana")) {
        verdana.font.setFamily(QStringLiteral("Verdana"));
        verdana.fontMetrics = QFontMetrics(verdana.font);
    }
    // Width and Height go in as the contents size, and the base style turns them into an item
    // size.
    const QSize measured = Framework.sizeFromContents(QStyle::CT_MenuItem, &verdana, QSize(Width, Height), Menu);
    Width = measured.width();
    Height = measured.height();
    if (!xpStyle)
        return;
    // Separators too: every item gets the gutter's room and one more pixel of height.
    Width += 20; // our menus carry no image list
    // A submenu arrow or a tab-separated shortcut gets another 20 pixels. For example, a 100 by 20
    // item with a shortcut ends as 100 + 20 + 20 + 2 = 142 by 21.
    if (Item.menuItemType == QStyleOptionMenuItem::SubMenu || Item.text.contains(QLatin1Char('\t')))
        Width += 20;
    Width += 2;
    Height += 1;
}

void TkvXPThemeSupportTool::MenuItemAdvancedDraw(const QStyleOptionMenuItem& Item, QPainter& Canvas, const QRect& R,
                                                 QStyle::State State, const QStyle& Framework,
                                                 const QWidget* Menu) const
{
    // With the menu style off, the item is drawn exactly as the base style draws it.
    if (!ThemeData().XPMenuStyle) {
        Framework.drawControl(QStyle::CE_MenuItem, &Item, &Canvas, Menu);
        return;
    }
    QPainter* p = &Canvas;
    const QColor selectionColor = ToQColor(MenuSelectionColor());
    const QColor highlight = Item.palette.color(QPalette::Highlight);
    const int right = R.left() + R.width(), bottom = R.top() + R.height(); // exclusive edges
    const bool enabled = State & QStyle::State_Enabled;
    const bool selected = State & QStyle::State_Selected;
    const bool separator = Item.menuItemType == QStyleOptionMenuItem::Separator;
    const bool checked = Item.checkType != QStyleOptionMenuItem::NotCheckable && Item.checked;

    // save and restore wrap the font, pen and brush changes, so the painter goes back to the
    // caller as it came.
    p->save();
    QFont font = Item.font;
    if (font.family() != QLatin1String("Verdana"))
        font.setFamily(QStringLiteral("Verdana"));
    // A default item is drawn in bold Verdana.
    if (Item.menuItemType == QStyleOptionMenuItem::DefaultItem)
        font.setBold(true);
    p->setFont(font);

    // A disabled item keeps whatever is behind it.
    if (enabled)
        p->fillRect(R, Item.palette.color(QPalette::Window));
    // The highlight box leaves one pixel free at the top and bottom of R and is framed in the
    // palette's highlight colour.
    if (selected && enabled)
        FillFramed(p, Edges(R.left(), R.top() + 1, right, bottom - 1), selectionColor, highlight);
    // The 22-pixel gutter is painted on every item except a selected enabled one, whose highlight
    // box already covers the left edge. Separators always get it.
    if (!(selected && enabled) || separator)
        p->fillRect(Edges(R.left(), R.top(), R.left() + 22, bottom), ToQColor(MenuGutterColor()));

    if (separator) {
        // The separator line sits at the vertical middle, running from 32 pixels in to 10 pixels
        // before the right edge.
        const int y = (R.top() + bottom) / 2;
        p->setPen(ToQColor(MenuSeparatorColor()));
        p->drawLine(R.left() + 32, y, right - 10, y);
    } else {
        // Text after the first tab is the shortcut and is drawn right-aligned; without a tab the
        // whole text is the caption.
        const int tab = Item.text.indexOf(QLatin1Char('\t'));
        const QString caption = tab < 0 ? Item.text : Item.text.left(tab);
        const QString shortcut = tab < 0 ? QString() : Item.text.mid(tab + 1);
        const QFontMetrics metrics(font);
        const int flags = Qt::TextSingleLine | Qt::TextShowMnemonic | Qt::TextExpandTabs;
        // The caption's own box, moved down to the middle of the item.
        const QRect measured = metrics.boundingRect(Edges(R.left() + 28, R.top(), right - 22, bottom), flags, caption);
        // Example: with R 22 high and a caption 15 high, the top is R.top() + 3, since integer
        // division of 7 by 2 gives 3.
        const int textTop = R.top() + (R.height() - measured.height()) / 2;
        const QRect T(R.left() + 28, textTop, measured.width(), measured.height());
        Framework.drawItemText(p, T, flags | Qt::AlignLeft | Qt::AlignVCenter, Item.palette, enabled, caption,
                               QPalette::WindowText);
        // The shortcut box starts where the caption ends and stops 6 pixels short of the right
        // edge.
        if (!shortcut.isEmpty())
            Framework.drawItemText(p, Edges(T.left() + T.width(), T.top(), right - 6, T.top() + T.height()),
                                   flags | Qt::AlignRight | Qt::AlignVCenter, Item.palette, enabled, shortcut,
                                   QPalette::WindowText);
    }

    // The check area is the first 20 pixels of the gutter, inset one pixel at top and bottom like
    // the highlight box.
    const QRect C = Edges(R.left(), R.top() + 1, R.left() + 20, bottom - 1);
    if (checked)
        FillFramed(p, C, selectionColor, highlight);
    if (!Item.icon.isNull()) {
        const QPixmap picture = Item.icon.pixmap(16, enabled ? QIcon::Normal : QIcon::Disabled);
        // The 16-pixel icon is drawn at (1, 2) inside R. When the item is checked, the highlight
        // frame is drawn again over the icon so the check shows around it.
        p->drawPixmap(R.left() + 1, R.top() + 2, picture);
        if (checked)
            Frame(p, C, highlight);
    } else if (checked) {
        // Exclusive items get the dot and other checkable items the tick, centred in C: for a 20
        // by 20 C, the 9-pixel glyph starts 5 pixels in each way.
        const QImage& glyph = Item.checkType == QStyleOptionMenuItem::Exclusive ? RadioGlyph() : CheckGlyph();
        p->drawImage(C.left() + (C.width() - glyph.width()) / 2, C.top() + (C.height() - glyph.height()) / 2, glyph);
    }
    p->restore();
}

TkvXPMenuStyle::TkvXPMenuStyle(TkvXPThemeSupportTool* Tool) : QProxyStyle(), tool_(Tool) {}

// When the style was made without a tool, this falls back to the global tool and creates it on
// demand.
TkvXPThemeSupportTool* TkvXPMenuStyle::Tool() const
{
    if (tool_)
        return tool_;
    InitThemeSupport();
    return XPThemeSupportTool;
}

QSize TkvXPMenuStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                       const QWidget* widget) const
{
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // Only a menu item with a real menu-item option is redirected; everything else gets the
    // proxied style's own result.
    if (type != CT_MenuItem || !item)
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    int width = size.width(), height = size.height();
    // baseStyle() is handed on rather than this, so the handlers' default measuring and drawing
    // cannot re-enter these overrides.
    Tool()->MenuItemMeasure(*item, *baseStyle(), widget, width, height);
    return QSize(width, height);
}

void TkvXPMenuStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* p,
                                 const QWidget* widget) const
{
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // This also falls through when there is no painter, so the handler always receives a valid
    // one.
    if (element != CE_MenuItem || !item || !p) {
        QProxyStyle::drawControl(element, option, p, widget);
        return;
    }
    // The item's own rect and state become the handler's R and State.
    Tool()->MenuItemAdvancedDraw(*item, *p, item->rect, item->state, *baseStyle(), widget);
}
