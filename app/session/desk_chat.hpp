// The chat of a desktop session: the host-side model of the peers viewing this machine with
// their lines and floating windows, and the base of the panel both sides show lines in.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"
#include "app/session/desk_session.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Tolva;

// The open floating windows in the order they opened, each with its distance from the right
// and bottom edges, fixed when it opened.
class DeskChatWindows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  struct Window {
    QString peer;
    int inset = 0;
  };
  enum Role { PeerRole = Qt::UserRole + 1, InsetRole };

  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<Window>& list() const { return list_; }
  bool contains(const QString& peer) const;
  void add(Window w);
  void remove(const QString& peer);

 private:
  std::vector<Window> list_;
};

class DeskChatHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Grows with every notification, for bindings that follow the model.
  Q_PROPERTY(int rev READ rev NOTIFY changed)
  Q_PROPERTY(tolva::ui::DeskChatWindows* windows READ windowModel CONSTANT)
  // The layer the floating windows stand on; none until the main window shows one.
  Q_PROPERTY(QQuickItem* overlay READ overlay WRITE setOverlay NOTIFY changed)

 public:
  static constexpr int kWindowInset = 16;
  static constexpr int kWindowStep = 24;

  static DeskChatHost* create(QQmlEngine* qml, QJSEngine* js);
  // Not default-constructible, so that QML takes the process's one from create.
  explicit DeskChatHost(Tolva& state, QObject* parent = nullptr);

  int rev() const { return rev_; }
  DeskChatWindows* windowModel() { return &windows_; }
  QQuickItem* overlay() const { return overlay_; }
  void setOverlay(QQuickItem* item);

  // Peer ID and display name of each live viewer, in the order they came.
  const std::vector<std::pair<QString, QString>>& viewers() const { return viewers_; }
  const std::map<QString, std::unique_ptr<ChatLines>>& chats() const { return chats_; }
  // The peer's lines, made empty when missing.
  ChatLines& chatOf(const QString& peer);
  const std::vector<DeskChatWindows::Window>& windowList() const { return windows_.list(); }

  Q_INVOKABLE void start();
  Q_INVOKABLE void open(const QString& peer);
  Q_INVOKABLE void close(const QString& peer);
  QCoro::Task<void> reply(QString peer, QString line);
  Q_INVOKABLE void replyQml(const QString& peer, const QString& line) { reply(peer, line); }
  Q_INVOKABLE bool isViewer(const QString& peer) const;
  // The title of the peer's floating window, and of a desktop tab's panel with the peer.
  Q_INVOKABLE QString windowTitle(const QString& peer) const;
  Q_INVOKABLE QString viewTitle(const QString& peer) const;
  // While the peer has a desktop session on this machine: "Viewing this screen" or "Controlling
  // this screen"; else empty.
  Q_INVOKABLE QString viewMark(const QString& peer) const;
  // One line per peer with a desktop session here, who and whether it only watches; empty when
  // nobody does.
  Q_INVOKABLE QString watchingText() const;

  void _on(const Json& event);
  // The name the application knows, else the announced one, else the formatted ID.
  QString _name(const QString& peer, const Json& announced = Json()) const;

 signals:
  void changed();

 private:
  void notify();
  void setViewer(const QString& peer, const QString& name);

  Tolva& state_;
  bool started_ = false;
  int rev_ = 0;
  std::vector<std::pair<QString, QString>> viewers_;
  // Peers with a desktop session here, by the daemon's `desk` events: whether it is view-only.
  std::map<QString, bool> watching_;
  std::map<QString, std::unique_ptr<ChatLines>> chats_;
  DeskChatWindows windows_;
  QPointer<QQuickItem> overlay_;
};

// The panel's model side: the lines of its notifier (a DeskSession, or DeskChatHost with the
// panel's peer), which grow row by row, and the line the input hands on.
class ChatPanelBase : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title MEMBER title_ NOTIFY titleChanged)
  Q_PROPERTY(QObject* notifier READ notifier WRITE setNotifier NOTIFY sourceChanged)
  Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY sourceChanged)
  // Rows with the roles text, mine and notice; none without a source.
  Q_PROPERTY(tolva::ui::ChatLines* messages READ messages NOTIFY sourceChanged)
  // The lines joined by line breaks.
  Q_PROPERTY(QString text READ text NOTIFY messagesChanged)

 public:
  explicit ChatPanelBase(QQuickItem* parent = nullptr);

  QObject* notifier() const { return notifier_; }
  void setNotifier(QObject* notifier);
  QString peer() const { return peer_; }
  void setPeer(const QString& peer);
  ChatLines* messages() const { return lines_; }
  QString text() const;

  // The typed text without surrounding blanks goes out; whether anything went.
  Q_INVOKABLE bool submit(const QString& typed);

 signals:
  void titleChanged();
  void sourceChanged();
  void messagesChanged();
  void send(const QString& line);
  void closeAsked();

 private:
  void follow();

  QString title_;
  QPointer<QObject> notifier_;
  QString peer_;
  QPointer<ChatLines> lines_;
  QMetaObject::Connection rowsLink_;
};

}  // namespace tolva::ui
