// The diagnostics page's state.
#include "app/pages/diag.hpp"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>

#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

QString msText(double ms) { return QString::number(ms, 'f', 1) + " ms"; }

}  // namespace

DiagState::DiagState(QObject* parent) : DiagState(Tolva::I(), parent) {}

DiagState::DiagState(Tolva& state, QObject* parent)
    : QObject(parent), downloadsDir(&Host::downloadsDir), state_(state) {
  connect(&state_, &Tolva::changed, this, &DiagState::bump);
  _readLog();
  timer_ = new QTimer(this);
  timer_->setInterval(3000);
  connect(timer_, &QTimer::timeout, this, [this] { _readLog(); });
  timer_->start();
}

void DiagState::bump() {
  ++rev_;
  emit changed();
}

QString DiagState::_logFile() const { return state_.configDir() + "/tolva.log"; }

QVariantList DiagState::localRows() const {
  const Json status = state_.lastStatus().value_or(Json::object());
  const Json& server = member(status, "server");
  QString serverText;
  if (isTrue(server, "connected")) {
    serverText = ui::tr("server_ok");
  } else {
    serverText = ui::tr("server_wait") + " " + asText(member(server, "error"));
  }
  const Json& seen = member(server, "seen");
  QStringList candidates;
  if (const Json& c = member(status, "candidates"); c.is_array()) {
    for (const Json& e : c) candidates << asText(e);
  }
  auto row = [](const char* key, const QString& value, bool mono) {
    return QVariantMap{{"label", ui::tr(key)}, {"value", value}, {"mono", mono}};
  };
  return {row("my_id", fmtId(state_.myId()), false),
          row("name", asText(member(status, "name")), false),
          row("server", serverText, false),
          row("public", seen.is_null() ? QStringLiteral("-") : asText(seen), true),
          row("udp", asText(member(status, "local")), true),
          row("candidates", candidates.join('\n'), true),
          row("fingerprint", asText(member(status, "fp")), true)};
}

QString DiagState::connectionsTitle() const {
  const std::optional<Json>& status = state_.lastStatus();
  const Json& peers = status ? member(*status, "peers") : Json();
  const std::size_t n = peers.is_array() ? peers.size() : 0;
  return ui::tr("connections") + "（" + QString::number(n) + "）";
}

QVariantList DiagState::connections() const {
  QVariantList out;
  const std::optional<Json>& status = state_.lastStatus();
  if (!status) return out;
  const Json& peers = member(*status, "peers");
  if (!peers.is_array()) return out;
  for (const Json& p : peers) {
    if (!p.is_object()) continue;
    const QString id = asText(member(p, "id"));
    const Json& secs = member(p, "secs");
    QVariantList paths;
    if (const Json& list = member(p, "paths"); list.is_array()) {
      for (const Json& path : list) {
        const QString kind = asText(member(path, "kind"));
        QString kindText = kind;
        if (kind == "relay") kindText = ui::tr("relay");
        if (kind == "lan") kindText = ui::tr("lan_path");
        if (kind == "direct") kindText = ui::tr("direct");
        const Json& rtt = member(path, "rtt_ms");
        paths.push_back(QVariantMap{
            {"selected", isTrue(path, "selected")},
            {"kind", kindText},
            {"addr", "#" + asText(member(path, "id")) + "  " + asText(member(path, "addr"))},
            {"rtt", rtt.is_number() ? msText(rtt.get<double>()) : QString()}});
      }
    }
    out.push_back(QVariantMap{{"id", id},
                              {"outgoing", isTrue(p, "outgoing")},
                              {"title", asText(member(p, "name")) + "（" + fmtId(id) + "）  ·  " +
                                            fmtDuration(secs.is_number() ? secs.get<qint64>() : 0)},
                              {"ping", pings_.value(id)},
                              {"paths", paths}});
  }
  return out;
}

QString DiagState::daemonText() const {
  if (state_.service()) return ui::tr("daemon_svc_lin");
  return state_.inProcess() ? ui::tr("daemon_in") : ui::tr("daemon_out");
}

QString DiagState::agentText() const {
  if (!state_.service() || !state_.lastStatus()) return QString();
  const Json& agent = member(member(*state_.lastStatus(), "service"), "agent");
  if (!agent.is_object()) return QString();
  return ui::tr("svc_session") + " " + asText(member(agent, "session")) + " · PID " +
         asText(member(agent, "pid"));
}

bool DiagState::hasLogs() const { return state_.service() || state_.inProcess(); }

std::optional<QString> DiagState::tailOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const qint64 size = file.size();
  if (size > kTailBytes && !file.seek(size - kTailBytes)) return std::nullopt;
  const QByteArray bytes = file.read(kTailBytes);
  if (bytes.isEmpty() && size > 0) return std::nullopt;
  static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
  QStringList lines = QString::fromUtf8(bytes).split(breaks);
  // A final line break ends the last line; it starts no empty one.
  if (lines.size() > 1 && lines.back().isEmpty()) lines.pop_back();
  if (lines.size() > kLogLines) lines = lines.mid(lines.size() - kLogLines);
  return lines.join('\n');
}

QCoro::Task<void> DiagState::_readLog() {
  QPointer<DiagState> self(this);
  if (state_.service()) {
    const std::pair<QString, std::optional<QString>> tail = co_await state_.logTail(kLogLines);
    if (!self) co_return;
    logText_ = tail.second ? *tail.second : tail.first;
    bump();
    co_return;
  }
  if (!state_.inProcess()) co_return;
  if (std::optional<QString> text = tailOf(_logFile())) {
    if (*text != logText_) {
      logText_ = *text;
      bump();
    }
  }
}

QCoro::Task<void> DiagState::_doPing(QString peer) {
  QPointer<DiagState> self(this);
  pings_[peer] = QStringLiteral("…");
  bump();
  const IpcReq request = ipc::Ping{peer.toStdString()};
  const Json reply = co_await state_.req(request);
  if (!self) co_return;
  const Json& rtt = member(reply, "rtt_ms");
  if (isTrue(reply, "ok")) {
    pings_[peer] = ui::tr("rtt") + " " + msText(rtt.is_number() ? rtt.get<double>() : 0);
  } else {
    pings_[peer] = asText(member(reply, "why"));
  }
  bump();
}

QString DiagState::exportName(const QDateTime& local) {
  return "tolva-log-" + local.toString(QStringLiteral("yyyyMMdd-HHmm")) + ".txt";
}

QCoro::Task<void> DiagState::_export() {
  const QString path = downloadsDir() + "/" + exportName(now());
  if (state_.service()) {
    const std::pair<QString, std::optional<QString>> tail = co_await state_.logTail(kExportLines);
    if (tail.second) {
      toast(*tail.second, true);
      co_return;
    }
    QFile out(path);
    const QByteArray bytes = tail.first.toUtf8();
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) {
      toast(path + "：" + out.errorString(), true);
      co_return;
    }
  } else {
    QFile::remove(path);
    QFile in(_logFile());
    if (!in.copy(path)) {
      toast(in.errorString(), true);
      co_return;
    }
  }
  toast(ui::tr("exported") + " " + path);
}

}  // namespace tolva::ui
