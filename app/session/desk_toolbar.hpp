// The desktop toolbar's model: which controls the row holds, the entries of each menu built when
// it opens, the choices, the confirmations and the custom-scale dialog's start value. It keeps
// no state of its own beyond an open confirmation; DeskToolbar.qml is its view.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/session/desk_session.hpp"

namespace tolva::ui {

class DeskToolbarModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tolva::ui::DeskSession* session READ session WRITE setSession NOTIFY changed)
  Q_PROPERTY(bool controlling MEMBER controlling NOTIFY changed)
  Q_PROPERTY(bool hasDisplays READ hasDisplays NOTIFY changed)
  Q_PROPERTY(bool hasQuality READ hasQuality NOTIFY changed)
  Q_PROPERTY(bool hasControls READ hasControls NOTIFY changed)
  Q_PROPERTY(int unread READ unread NOTIFY changed)
  Q_PROPERTY(bool chatOpen READ chatOpen NOTIFY changed)
  Q_PROPERTY(bool sound READ sound NOTIFY changed)
  Q_PROPERTY(bool recording READ recording NOTIFY changed)
  Q_PROPERTY(QString confirmText READ confirmText NOTIFY confirmChanged)

 public:
  explicit DeskToolbarModel(QObject* parent = nullptr) : QObject(parent) {}

  DeskSession* session() const { return s_; }
  void setSession(DeskSession* s);
  bool controlling = false;

  bool hasDisplays() const { return s_ != nullptr && s_->displays.size() >= 2; }
  bool hasQuality() const { return s_ != nullptr && s_->hasConfig; }
  bool hasControls() const;
  int unread() const { return s_ != nullptr ? s_->unread : 0; }
  bool chatOpen() const { return s_ != nullptr && s_->chatOpen; }
  bool sound() const { return s_ != nullptr && s_->sound; }
  bool recording() const { return s_ != nullptr && s_->recording; }
  QString confirmText() const { return confirmText_; }

  // The entries of "displays", "quality", "scale", "input" or "more", as they are now: maps
  // with kind ("plain", "tick", "divider", "header"), id, label, sub, value, on, enabled, icon.
  Q_INVOKABLE QVariantList entries(const QString& menu) const;
  Q_INVOKABLE void choose(const QString& menu, const QString& value);
  Q_INVOKABLE void answerConfirm(bool yes);
  Q_INVOKABLE int customScaleStart() const;
  Q_INVOKABLE void applyScale(int pct);
  // The custom-quality dialog: its start values {fps, mw, kbps}, its width items and the item
  // shown for a width, and OK with the dialog's values.
  Q_INVOKABLE QVariantMap customQualityStart() const;
  Q_INVOKABLE QVariantList qualityWidths() const;
  Q_INVOKABLE int qualityWidthIndex(int width) const;
  Q_INVOKABLE void applyQuality(double fps, int maxWidth, double kbps);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void toggleChat();
  Q_INVOKABLE void toggleSound();
  Q_INVOKABLE void toggleRecord();

  static QString displayLabel(int index, const Json& display);

 signals:
  void changed();
  void confirmChanged();
  void noteAsked();
  void customQualityAsked();
  void customScaleAsked();

 private:
  void confirm(const QString& text, const QString& action);
  // The peer's standing clipboard sync: off when on, else started through withPassword.
  QCoro::Task<void> toggleClipSync(QString peer);

  QPointer<DeskSession> s_;
  QString confirmText_;
  QString confirmAction_;
};

}  // namespace tolva::ui
