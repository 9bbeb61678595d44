// The desktop session model: the host's records as they arrive through the viewer, and every
// choice of the user as one record to the host, stored per peer where it is a preference.
#include "app/session/desk_session.hpp"

#include <QDebug>
#include <QRegularExpression>

#include "app/core/desk_window.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/peer_kind.hpp"
#include "app/core/tolva.hpp"
#include "app/core/viewer.hpp"

namespace tolva::ui {

namespace {

QString why(const Json& record) { return textAt(record, "why"); }

void errorToast(const QString& labelKey, const Json& record) {
  toast(ui::tr(labelKey) + "：" + why(record), true);
}

DeskPrefs::Entries::value_type put(const QString& key, std::optional<Json> value) {
  return {key, std::move(value)};
}

qint64 countAt(const Json& v, std::string_view key) {
  const Json& m = member(v, key);
  return m.is_number() ? m.get<qint64>() : 0;
}

}  // namespace

DeskSession::DeskSession(QString peer, bool secondary, Tolva& t, QObject* parent)
    : QObject(parent), t_(t), peer_(std::move(peer)), secondary_(secondary) {
  openWindow = [](const QString& p, const QString& id, const QString& title) {
    return DeskWindow::open(p, id, title);
  };
  _initFiles();
  _loadPrefs();
}

DeskSession::DeskSession(QString peer, bool secondary, QObject* parent)
    : DeskSession(std::move(peer), secondary, Tolva::I(), parent) {}

// ---- derived

QSet<QString> DeskSession::hostCaps() const {
  QSet<QString> out;
  const Json& caps = member(config, "caps");
  if (!caps.is_array()) return out;
  for (const Json& c : caps) {
    if (c.is_string()) out.insert(qs(c.get<std::string>()));
  }
  return out;
}

QString DeskSession::hostOs() const {
  const Json& os = member(config, "os");
  if (os.is_string()) return qs(os.get<std::string>());
  return textAt(DeskPrefs::of(t_, peer_), "host_os");
}

bool DeskSession::lockView() const {
  if (hostCaps().contains(QStringLiteral("lock_view"))) return true;
  return hostOs() != QLatin1String("linux");
}

bool DeskSession::av1() const { return textAt(config, "codec") == QLatin1String("av1"); }

QSet<QString> DeskSession::codecsBoth() const {
  return RemoteViewer::codecs().intersect(hostCaps());
}

bool DeskSession::hostAndroid() const {
  if (textAt(config, "os") == QLatin1String("android")) return true;
  if (textAt(member(stats(), "peer"), "backend") == QLatin1String("android-app")) return true;
  return PeerKind::isAndroid(t_, peer_);
}

Json DeskSession::stats() const { return viewer_ != nullptr ? viewer_->stats() : Json::object(); }

QVariantList DeskSession::displaysVariant() const {
  QVariantList out;
  for (const Json& d : displays) out << toVariant(d);
  return out;
}

// ---- life and polling

void DeskSession::_loadPrefs() {
  swapCmd = DeskPrefs::flag(t_, peer_, QStringLiteral("swap_cmd"));
  invertWheel = DeskPrefs::flag(t_, peer_, QStringLiteral("invert_wheel"));
  swapButtons = DeskPrefs::flag(t_, peer_, QStringLiteral("swap_buttons"));
  autoSend = !DeskPrefs::flag(t_, peer_, QStringLiteral("auto_send_off"));
  autoGet = !DeskPrefs::flag(t_, peer_, QStringLiteral("auto_get_off"));
  scale = DeskPrefs::scaleMode(t_, peer_);
  scalePct = DeskPrefs::scalePct(t_, peer_);
}

void DeskSession::attach(RemoteViewer* viewer) {
  viewer_ = viewer;
  hasConfig = false;
  config = Json::object();
  displays.clear();
  display.clear();
  blockInput = false;
  privacy = false;
  recording = false;
  audioOn = false;
  progress.clear();
  relative = false;
  configSent = false;
  lastSent.reset();
  _loadPrefs();
  sound = !secondary_ && DeskPrefs::flag(t_, peer_, QStringLiteral("sound"));
  if (sound) _askSound(true);
  notify();
}

void DeskSession::detach() {
  if (recording && viewer_ != nullptr) viewer_->record(std::nullopt);
  recording = false;
  viewer_ = nullptr;
  notify();
}

void DeskSession::tick() {
  if (viewer_ == nullptr) return;
  bool handled = false;
  for (const Json& r : viewer_->poll()) handled = _on(r) || handled;
  if (handled) notify();
}

bool DeskSession::_on(const Json& r) {
  const QString t = textAt(r, "t");
  if (t == "config") {
    const bool first = !hasConfig;
    hasConfig = true;
    if (isTrue(r, "ok")) {
      config = r;
      const Json& d = member(r, "display");
      if (d.is_string()) display = qs(d.get<std::string>());
    } else {
      errorToast(QStringLiteral("desk_config_failed"), r);
    }
    if (first && !configSent) {
      configSent = true;
      postConfig();
    }
  } else if (t == "displays") {
    displays.clear();
    const Json& list = member(r, "list");
    if (list.is_array()) {
      for (const Json& e : list) displays.push_back(e);
    }
    const Json& cur = member(r, "cur");
    if (cur.is_string()) display = qs(cur.get<std::string>());
  } else if (t == "chat") {
    chat.push_back({textAt(r, "text"), false, false});
    if (!chatOpen) ++unread;
  } else if (t == "chat_ack") {
    if (!isTrue(r, "ok")) {
      QString text = ui::tr(QStringLiteral("desk_chat_not_seen"));
      if (has(r, "why")) text += "（" + why(r) + "）";
      chat.push_back({text, false, true});
    }
  } else if (t == "action") {
    const QString label = ui::tr(textAt(r, "a") == "reboot" ? QStringLiteral("desk_reboot")
                                                            : QStringLiteral("desk_lock"));
    if (isTrue(r, "ok")) {
      toast(label + "：" +
            (isTrue(r, "dry") ? textAt(r, "done") : ui::tr(QStringLiteral("desk_done"))));
    } else {
      toast(label + "：" + why(r), true);
    }
  } else if (t == "block_input") {
    blockInput = isTrue(r, "on");
    if (!isTrue(r, "ok")) errorToast(QStringLiteral("desk_block_input"), r);
  } else if (t == "privacy") {
    privacy = isTrue(r, "on");
    if (!isTrue(r, "ok")) errorToast(QStringLiteral("desk_privacy"), r);
  } else if (t == "clip_files") {
    _onClipFilesRecord(r);
  } else if (t == "clip_copied") {
    _pullCopied(r);
  } else if (t == "clip_watch") {
    if (!isTrue(r, "ok")) qDebug().noquote() << "对方盯不了剪贴板：" + why(r);
  } else if (t == "audio") {
    audioOn = isTrue(r, "on");
    if (!audioOn && has(r, "why")) {
      sound = false;
      errorToast(QStringLiteral("desk_sound"), r);
    }
  } else {
    return false;
  }
  return true;
}

void DeskSession::postConfig() {
  vq::msg::desk_viewer::Config update;
  const bool hostAv1 = av1();
  if (DeskPrefs::qualityName(t_, peer_) != QLatin1String("balanced")) {
    update = DeskPrefs::quality(t_, peer_, hostAv1).toMsg();
  }
  if (DeskPrefs::codec(t_, peer_) == QLatin1String("av1") && hostAv1) {
    update.codec = "av1";
    update.codec_auto = false;
  }
  if (update != vq::msg::desk_viewer::Config{} && viewer_ != nullptr) {
    viewer_->input(vq::msg::DeskFromViewer(std::move(update)));
  }
  if (autoGet && !secondary_ && hostCaps().contains(QStringLiteral("clip_watch")) &&
      viewer_ != nullptr) {
    viewer_->input(vq::msg::DeskFromViewer(vq::msg::desk_viewer::ClipWatch{true}));
  }
}

// ---- sending

vq::msg::InputEvent DeskSession::withRep(vq::msg::InputEvent event) const {
  auto* key = std::get_if<vq::msg::input_event::Key>(&event);
  if (key != nullptr && key->down && !key->rep && keyRep()) key->rep = false;
  return event;
}

void DeskSession::_send(const vq::msg::DeskFromViewer& record) {
  if (viewer_ != nullptr) viewer_->input(record);
}

void DeskSession::_send(const vq::msg::InputEvent& event) {
  if (viewer_ != nullptr) viewer_->input(withRep(event));
}

// ---- control operations

void DeskSession::setPrivacy(bool on) {
  vq::msg::desk_viewer::Privacy record;
  record.on = on;
  _send(vq::msg::DeskFromViewer(std::move(record)));
}

void DeskSession::setBlockInput(bool on) {
  vq::msg::desk_viewer::BlockInput record;
  record.on = on;
  _send(vq::msg::DeskFromViewer(std::move(record)));
}

void DeskSession::action(const QString& a) {
  _send(vq::msg::DeskFromViewer(vq::msg::desk_viewer::Action{nlohmann::json(a.toStdString())}));
}

void DeskSession::ctrlAltDel() {
  if (viewer_ == nullptr) return;
  static const char* const kKeys[][2] = {
      {"ControlLeft", "Control"}, {"AltLeft", "Alt"}, {"Delete", "Delete"}};
  const int order[] = {0, 1, 2, 2, 1, 0};
  for (int i = 0; i < 6; ++i) {
    const auto& k = kKeys[order[i]];
    viewer_->input(withRep(vq::msg::input_event::Key{k[0], k[1], i < 3, std::nullopt}));
  }
}

QCoro::Task<void> DeskSession::setSound(bool on) {
  _askSound(on);
  sound = on;
  if (!on) audioOn = false;
  notify();
  DeskPrefs::Entries entries{put("sound", on ? std::optional(Json(true)) : std::nullopt)};
  co_await DeskPrefs::set(t_, peer_, std::move(entries));
}

void DeskSession::_askSound(bool on) {
  _send(vq::msg::DeskFromViewer(vq::msg::desk_viewer::Audio{std::nullopt, on, std::nullopt}));
}

QCoro::Task<void> DeskSession::setScale(QString mode, std::optional<int> pct) {
  if (mode != QLatin1String("original") && mode != QLatin1String("custom")) mode = "fit";
  scale = mode;
  if (pct) scalePct = std::clamp(*pct, 25, 400);
  notify();
  DeskPrefs::Entries entries{
      put("scale", mode == "fit" ? std::nullopt : std::optional(js(mode))),
      put("scale_pct", mode == "custom" ? std::optional(Json(scalePct)) : std::nullopt)};
  co_await DeskPrefs::set(t_, peer_, std::move(entries));
}

QCoro::Task<void> DeskSession::setQuality(QString name, std::optional<Quality> quality) {
  const Quality q = quality ? *quality : Quality::preset(name, av1());
  _send(vq::msg::DeskFromViewer(q.toMsg()));
  DeskPrefs::Entries entries{{QStringLiteral("q"), js(name)}};
  const bool custom = name == QLatin1String("custom");
  entries.push_back({QStringLiteral("fps"), custom ? std::optional(Json(q.fps)) : std::nullopt});
  entries.push_back(
      {QStringLiteral("mw"), custom ? std::optional(Json(q.maxWidth)) : std::nullopt});
  entries.push_back({QStringLiteral("kbps"), custom ? std::optional(Json(q.kbps)) : std::nullopt});
  notify();
  co_await DeskPrefs::set(t_, peer_, std::move(entries));
}

QCoro::Task<void> DeskSession::setCodec(QString codec) {
  const bool isAuto = codec == QLatin1String("auto");
  const QString effective =
      isAuto ? (codecsBoth().contains(QStringLiteral("av1")) ? QStringLiteral("av1")
                                                             : QStringLiteral("h264"))
             : codec;
  vq::msg::desk_viewer::Config msg;
  const QString stored = DeskPrefs::qualityName(t_, peer_);
  if (stored != QLatin1String("custom")) {
    msg = Quality::preset(stored, effective == QLatin1String("av1")).toMsg();
  }
  msg.codec = effective.toStdString();
  msg.codec_auto = isAuto;
  _send(vq::msg::DeskFromViewer(std::move(msg)));
  notify();
  DeskPrefs::Entries entries{put("codec", isAuto ? std::nullopt : std::optional(js(codec)))};
  co_await DeskPrefs::set(t_, peer_, std::move(entries));
}

void DeskSession::selectDisplay(const QString& id) {
  if (id == display) return;
  vq::msg::desk_viewer::Config change;
  change.display = id.toStdString();
  _send(vq::msg::DeskFromViewer(std::move(change)));
}

void DeskSession::refresh() { _send(vq::msg::DeskFromViewer(vq::msg::desk_viewer::KeyFrame{})); }

void DeskSession::setRelative(bool on) {
  if (on == relative) return;
  relative = on;
  notify();
}

QCoro::Task<void> DeskSession::setFlag(QString key, bool on) {
  if (key == QLatin1String("swap_cmd")) {
    swapCmd = on;
  } else if (key == QLatin1String("invert_wheel")) {
    invertWheel = on;
  } else if (key == QLatin1String("swap_buttons")) {
    swapButtons = on;
  } else {
    co_return;
  }
  notify();
  DeskPrefs::Entries entries{put(key, on ? std::optional(Json(true)) : std::nullopt)};
  co_await DeskPrefs::set(t_, peer_, std::move(entries));
}

void DeskSession::openChat(bool open) {
  chatOpen = open;
  if (open) unread = 0;
  notify();
}

void DeskSession::sendChat(const QString& raw) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return;
  chat.push_back({text, true, false});
  if (!hasConfig) chat.push_back({ui::tr(QStringLiteral("desk_chat_old_host")), false, true});
  _send(vq::msg::DeskFromViewer(vq::msg::desk_viewer::Chat{text.toStdString()}));
  notify();
}

void DeskSession::toggleRecord() {
  if (viewer_ == nullptr) return;
  if (!recording) {
    const QString time = localNow().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name;
    for (const Json& d : displays) {
      if (textAt(d, "id") == display && !isTrue(d, "all")) {
        name = textAt(d, "name");
        break;
      }
    }
    static const QRegularExpression kUnsafe(QStringLiteral("[^0-9A-Za-z._-]+"));
    name.replace(kUnsafe, QStringLiteral("_"));
    QString file = Host::downloadsDir() + "/tolva-" + peer_;
    if (!name.isEmpty()) file += "-" + name;
    file += "-" + time + ".mp4";
    if (!viewer_->record(file)) {
      toast(ui::tr(QStringLiteral("desk_rec_failed")), true);
      return;
    }
    recording = true;
    recordPath = file;
    QString text = ui::tr(QStringLiteral("desk_rec_started"));
    if (audioOn) text += "（" + ui::tr(QStringLiteral("desk_rec_with_audio")) + "）";
    toast(text + "：" + file);
  } else {
    viewer_->record(std::nullopt);
    recording = false;
    const Json rec = member(viewer_->stats(), "rec");
    QStringList files;
    const Json& list = member(rec, "files");
    if (list.is_array()) {
      for (const Json& f : list) files << asText(f);
    }
    QString shown = files.join(QStringLiteral("、"));
    if (shown.isEmpty()) shown = recordPath;
    const qint64 frames = countAt(rec, "frames");
    const qint64 packets = countAt(rec, "audio_packets");
    QString text = ui::tr(QStringLiteral("desk_rec_saved")) + "：" + shown + "（" +
                   QString::number(frames) + " " + ui::tr(QStringLiteral("desk_rec_frames"));
    if (packets > 0) text += "，" + ui::tr(QStringLiteral("desk_rec_audio"), {{"n", packets}});
    toast(text + "）");
  }
  notify();
}

void DeskSession::openDisplayWindow(const QString& which) {
  const QString name = t_.nameOf(peer_);
  const QString base = name.isEmpty() ? fmtId(peer_) : name;
  int opened = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const Json& d = displays[i];
    if (isTrue(d, "all")) continue;
    const QString id = asText(member(d, "id"));
    if (which == QLatin1String("all")) {
      if (id == display) continue;
    } else if (QString::number(i) != which) {
      continue;
    }
    const QString title =
        base + " · " + ui::tr(QStringLiteral("desk_display_n"), {{"n", static_cast<int>(i) + 1}});
    if (const std::optional<QString> failed = openWindow(peer_, id, title)) {
      toast(*failed, true);
      return;
    }
    ++opened;
  }
  if (opened > 0) toast(ui::tr(QStringLiteral("desk_window_opened"), {{"n", opened}}));
}

}  // namespace tolva::ui
