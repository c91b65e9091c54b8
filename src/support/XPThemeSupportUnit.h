#pragma once
// Visual-theme support: the theme switches of the program block and the flat, owner-drawn look of
// the controller's popup menu (a narrow gutter, a framed highlight box, framed check boxes with
// small glyphs, and colours derived from the system colours by lightness rules).
//
// On this platform Qt's style paints every window, so there is no theme manager to subclass
// controls, no ghost windows and no desktop window manager frame policy: those calls keep their
// place in the start-up but have nothing to switch. The menu look is a style of our own.
#include <QImage>
#include <QObject>
#include <QProxyStyle>

#include <initializer_list>
#include <vector>

#include "support/RGBHSL.h"

class QMenu;
class QPainter;
class QStyleOptionMenuItem;

// The object whose handlers the theme support installs; one instance, XPThemeSupportTool.
class TkvXPThemeSupportTool : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The desktop's colours changed: the menu colours follow.
    void ThemeChanged();
    // Whether a control may be themed (false for excluded objects and classes, descendants included).
    bool AllowSubclassing(const QObject* Control) const;

    // The two handlers of every item of a hooked menu. Framework is the style under the flat look:
    // its measuring, drawing and menu-text routine are the defaults the handlers build on, and it
    // never calls the handlers back. Menu is the widget the item belongs to (may be null).
    //
    // Measure: Width and Height come in as the size the menu worked out for the item's contents
    // and leave as the item's size.
    void MenuItemMeasure(const QStyleOptionMenuItem& Item, const QStyle& Framework, const QWidget* Menu,
                         int& Width, int& Height) const;
    // Draws the item into R on Canvas; State carries the selected, enabled and default flags.
    void MenuItemAdvancedDraw(const QStyleOptionMenuItem& Item, QPainter& Canvas, const QRect& R, QStyle::State State,
                              const QStyle& Framework, const QWidget* Menu) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// The three derived menu colours.
struct TMenuColors {
    TRGBColor Selection;
    TRGBColor Gutter;
    TRGBColor Separator;
    friend bool operator==(const TMenuColors&, const TMenuColors&) = default;
};

// The lightness rules: the selection from the highlight colour, gutter and separator from the
// button face, each in its themed or classic variant.
TMenuColors ComputeMenuColors(TRGBColor Highlight, TRGBColor BtnFace, bool Themed);

// Made at unit start (InitThemeSupport); never freed.
extern TkvXPThemeSupportTool* XPThemeSupportTool;

void InitThemeSupport();
// Nothing to switch off here: no system replaces a hung window with a ghost.
void DisableWindowsGhosting();
void EnableThemeSupport(bool Enable, bool UpdateColors);
// Skips excluded forms; Qt's style already paints every form and there is no frame policy to set.
void ApplyThemeToForms(std::initializer_list<QObject*> Exclusions = {});
void SetXPMenuStyle(bool On);
// Gives the popup menu the owner-drawn look when the menu style is on at the time of the call.
void HookPopupMenu(TkvXPThemeSupportTool* Tool, QMenu* Popup);
void AddThemeExcludedObject(QObject* Object);
void AddThemeExcludedClass(const QMetaObject* Class);

// The theme state and colours in force.
bool ThemeSupportEnabled();
bool Themed();
bool XPMenuStyle();
TMenuColors MenuColors();
// The same colours one by one, as the menu handlers use them.
TRGBColor MenuSelectionColor();
TRGBColor MenuGutterColor();
TRGBColor MenuSeparatorColor();
// Recomputes Themed and the colours from the application's palette.
void UpdateThemeState();

// The owner-drawn menu items over the application's own style: measuring and drawing a menu item
// go to the tool's MenuItemMeasure and MenuItemAdvancedDraw (XPThemeSupportTool when none given).
class TkvXPMenuStyle : public QProxyStyle {
    Q_OBJECT
public:
    explicit TkvXPMenuStyle(TkvXPThemeSupportTool* Tool = nullptr);
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget = nullptr) const override;

private:
    TkvXPThemeSupportTool* Tool() const;
    TkvXPThemeSupportTool* tool_;
};

// The 9 by 9 glyphs of a checked item, made at unit start: a tick, or a dot for a radio item
// (white is transparent).
const QImage& CheckGlyph();
const QImage& RadioGlyph();
