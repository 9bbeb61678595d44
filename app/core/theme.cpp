// Tonal palettes in CIE LCh: a tone is the lightness L*, hue and colourfulness come from the
// seed (neutral palettes keep the hue with little colour).
#include "app/core/theme.hpp"

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>

#include "app/core/app_context.hpp"

namespace tolva::ui {

namespace {

constexpr double kPi = 3.14159265358979323846;
// D65 white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}
double labF(double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; }
double labFInv(double f) {
  const double t = f * f * f;
  return t > 216.0 / 24389 ? t : (116 * f - 16) / (24389.0 / 27);
}

struct Lch {
  double l, c, h;
};

Lch lchOf(QRgb rgb) {
  const double r = toLinear(qRed(rgb) / 255.0), g = toLinear(qGreen(rgb) / 255.0),
               b = toLinear(qBlue(rgb) / 255.0);
  const double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
  const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  return {l, std::hypot(a, bb), std::atan2(bb, a)};
}

// The sRGB colour of an LCh value, when it has one.
bool rgbOf(const Lch& v, QColor& out) {
  const double a = v.c * std::cos(v.h), b = v.c * std::sin(v.h);
  const double fy = (v.l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double x = kXn * labFInv(fx), y = kYn * labFInv(fy), z = kZn * labFInv(fz);
  const double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z,
                         -0.9689 * x + 1.8758 * y + 0.0415 * z,
                         0.0557 * x - 0.2040 * y + 1.0570 * z};
  int c[3];
  for (int i = 0; i < 3; ++i) {
    if (lin[i] < -1e-4 || lin[i] > 1 + 1e-4) return false;
    c[i] = std::clamp(static_cast<int>(std::lround(fromLinear(std::clamp(lin[i], 0.0, 1.0)) * 255)),
                      0, 255);
  }
  out = QColor(c[0], c[1], c[2]);
  return true;
}

}  // namespace

QColor toneOf(QRgb seed, double tone, double chroma) {
  Lch v = lchOf(seed);
  v.l = tone;
  if (chroma >= 0) v.c = chroma;
  QColor out(Qt::black);
  for (; v.c >= 0; v.c -= 0.5) {
    if (rgbOf(v, out)) return out;
  }
  v.c = 0;
  rgbOf(v, out);
  return out;
}

ColourScheme appTheme(bool dark) {
  const QRgb seed = kSeedColour;
  const QRgb red = 0xFFB3261E;
  auto p = [&](double t) { return toneOf(seed, t); };
  auto n = [&](double t) { return toneOf(seed, t, 4); };
  auto nv = [&](double t) { return toneOf(seed, t, 8); };
  auto e = [&](double t) { return toneOf(red, t); };
  if (!dark) {
    return {p(40), p(100), p(90),  p(10), n(98),  n(10), nv(30), n(94),
            n(92), nv(50), nv(80), e(40), e(100), e(90), e(10),  n(90)};
  }
  return {p(80), p(20),  p(30),  p(90), n(6),  n(90), nv(80), n(12),
          n(17), nv(60), nv(30), e(80), e(20), e(30), e(90),  n(22)};
}

AppTheme* AppTheme::create(QQmlEngine*, QJSEngine* js) {
  AppTheme* t = &AppContext::of(js).theme();
  QJSEngine::setObjectOwnership(t, QJSEngine::CppOwnership);
  return t;
}

AppTheme::AppTheme() {
  // The system's light or dark setting, as the platform's palette shows it.
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  dark_ = window.lightnessF() < 0.5;
  s_ = appTheme(dark_);
}

void AppTheme::setDark(bool on) {
  if (on == dark_) return;
  dark_ = on;
  s_ = appTheme(on);
  emit changed();
}

QStringList AppTheme::fonts() const {
  return {"Noto Sans CJK SC",    "Source Han Sans SC", "PingFang SC", "Microsoft YaHei",
          "WenQuanYi Micro Hei", "Noto Sans CJK JP",   "sans-serif"};
}

}  // namespace tolva::ui
