#pragma once

#include <QColor>

namespace qv {

// The roles of the light colour scheme every screen draws with.
struct ColorScheme {
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor onSecondary;
    QColor error;
    QColor onError;
    QColor surface;
    QColor onSurface;
    QColor tertiary;
    QColor onTertiary;
    QColor outline;
    QColor background;
    QColor onBackground;

    friend bool operator==(const ColorScheme &, const ColorScheme &) = default;
};

// The six colour tokens of the design, all fully opaque.
struct ColorData {
    QColor surface; // surfaces and backgrounds; text on primary and secondary colours
    QColor text;    // body text; desktop filled buttons; text and outlined buttons
    QColor accent;  // secondary colour; filled buttons of the base variant
    QColor alert;   // errors
    QColor muted;   // primary colour; small and label text; card tint
    QColor line;    // outlines, dividers, input borders, hint text on desktop

    static ColorData main();

    // The light scheme: note that on-error is the error colour itself, so text drawn
    // on an error-coloured surface keeps that orange.
    ColorScheme buildColorScheme() const;

    friend bool operator==(const ColorData &, const ColorData &) = default;
};

} // namespace qv
