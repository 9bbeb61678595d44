// The theme both root views use: a colour scheme of tonal palettes from one seed colour, for
// light and dark, and the font fallbacks that give Chinese text a Chinese font.
#pragma once

#include <QColor>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

inline constexpr QRgb kSeedColour = 0xFF1F6FEB;

struct ColourScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor surface, onSurface, onSurfaceVariant, surfaceContainer, surfaceContainerHigh;
  QColor outline, outlineVariant;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor surfaceContainerHighest;
};

// A colour of the seed's hue and colourfulness at a tone (CIE L*, 0 to 100), its colourfulness
// lowered until it fits sRGB.
QColor toneOf(QRgb seed, double tone, double chroma = -1);
ColourScheme appTheme(bool dark);

class AppTheme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QColor primary READ primary NOTIFY changed)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
  Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY changed)
  Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)
  Q_PROPERTY(QColor error READ error NOTIFY changed)
  Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY changed)
  Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY changed)
  Q_PROPERTY(QStringList fonts READ fonts CONSTANT)

 public:
  static AppTheme* create(QQmlEngine* qml, QJSEngine* js);

  bool dark() const { return dark_; }
  void setDark(bool on);
  QColor primary() const { return s_.primary; }
  QColor onPrimary() const { return s_.onPrimary; }
  QColor primaryContainer() const { return s_.primaryContainer; }
  QColor onPrimaryContainer() const { return s_.onPrimaryContainer; }
  QColor surface() const { return s_.surface; }
  QColor onSurface() const { return s_.onSurface; }
  QColor onSurfaceVariant() const { return s_.onSurfaceVariant; }
  QColor surfaceContainer() const { return s_.surfaceContainer; }
  QColor surfaceContainerHigh() const { return s_.surfaceContainerHigh; }
  QColor surfaceContainerHighest() const { return s_.surfaceContainerHighest; }
  QColor outline() const { return s_.outline; }
  QColor outlineVariant() const { return s_.outlineVariant; }
  QColor error() const { return s_.error; }
  QColor errorContainer() const { return s_.errorContainer; }
  QColor onErrorContainer() const { return s_.onErrorContainer; }
  QStringList fonts() const;

 signals:
  void changed();

 private:
  friend class AppContext;
  AppTheme();
  bool dark_ = false;
  ColourScheme s_;
};

}  // namespace tolva::ui
