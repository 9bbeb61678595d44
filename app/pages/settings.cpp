// The settings page's state.
#include "app/pages/settings.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QRegularExpression>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/format.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/native.hpp"
#include "app/core/password.hpp"
#include "app/core/tolva.hpp"
#include "app/core/tools.hpp"

namespace tolva::ui {

namespace {

// Shows the daemon's settings to the settings page and sends the page's changes back. Getters work
// out each value from the settings last received by the shared Tolva state, and refresh() compares
// them with the values last told, so that a change there signals only the properties that differ.
// A change goes out as a small JSON object with just the keys concerned, mostly through _save(),
// and no getter is altered by hand: the page follows once the state changes. The name and port
// fields are filled a single time by setUp(), after the state is ready. Coroutines may outlive the
// page, so they hold a QPointer wherever they touch it after waiting.
constexpr const char* kFeatures[] = {"desktop", "call", "file",  "clip",   "shell", "vpn",
                                     "exit",    "fwd",  "mount", "serial", "usb"};
// In minutes; 0 is the choice that termLabel() shows as off.
constexpr double kTermPresets[] = {0, 5, 30, 120, 480, 1440};
// The space at the end is part of the prefix, so a longer word that merely begins the same way
// does not match.
constexpr const char* kKeyPrefix = "tolva-ed25519-private ";

// A whole number of minutes goes out as an integer.
Json minutesJson(double m) {
  // 30.0 goes out as 30 while 2.5 stays a fraction. The bound keeps the cast within qint64, and
  // infinity or NaN fails the test and stays a double.
  if (m == std::trunc(m) && std::abs(m) < 1e15) return static_cast<qint64>(m);
  return m;
}

// Drops whitespace inside the text too, not only at its ends: "12 34" becomes "1234".
QString noSpace(const QString& text) {
  QString out;
  for (const QChar c : text) {
    if (!c.isSpace()) out += c;
  }
  return out;
}

// The reason given in a refused reply, or "?" when it has none as text, so that the toast is never
// left without words.
QString settingsWhy(const Json& reply) {
  const Json& why = member(reply, "why");
  return why.is_string() ? asText(why) : QStringLiteral("?");
}

// True only when the library loads and has all five viewer functions. The function type in the
// lookup serves just the null test; nothing is called through it. A library that cannot be loaded
// counts as no viewer instead of an error.
bool viewerBound() {
  try {
    const Native& n = Native::I();
    for (const char* name : {"tolva_viewer_open2", "tolva_viewer_frame", "tolva_viewer_input",
                             "tolva_viewer_stats", "tolva_viewer_close"}) {
      if (n.symbol<void (*)()>(name) == nullptr) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void putSecretOnClipboard(const QString& text) {
  auto* data = new QMimeData;
  data->setText(text);
  // Clipboard managers and the daemon's clipboard history leave out what carries this hint.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  // The clipboard takes ownership of the data, so it must not be deleted here.
  QGuiApplication::clipboard()->setMimeData(data);
}

namespace {

// The shown properties: how each is read and the signal that tells of a new value.
struct Watched {
  // A plain function pointer, which the lambdas of the table convert to because they capture
  // nothing.
  QVariant (*read)(const SettingsState&);
  void (SettingsState::*notify)();
};
// A property's position here is also its position in shown_, which the constructor fills in this
// order and refresh() reads by index. A property missing from the table would get no change signal
// from refresh() or reshow().
const Watched kWatched[] = {
    {[](const SettingsState& s) -> QVariant { return s.acceptClick(); },
     &SettingsState::acceptClickChanged},
    {[](const SettingsState& s) -> QVariant { return s.acceptOtp(); },
     &SettingsState::acceptOtpChanged},
    {[](const SettingsState& s) -> QVariant { return s.passwordOn(); },
     &SettingsState::passwordOnChanged},
    {[](const SettingsState& s) -> QVariant { return s.keyOn(); }, &SettingsState::keyOnChanged},
    {[](const SettingsState& s) -> QVariant { return s.home(); }, &SettingsState::homeChanged},
    {[](const SettingsState& s) -> QVariant { return s.portUnset(); },
     &SettingsState::portUnsetChanged},
    {[](const SettingsState& s) -> QVariant { return s.lanAddrs(); },
     &SettingsState::lanAddrsChanged},
    {[](const SettingsState& s) -> QVariant { return s.termKeep(); },
     &SettingsState::termKeepChanged},
    {[](const SettingsState& s) -> QVariant { return s.termChoices(); },
     &SettingsState::termChoicesChanged},
    {[](const SettingsState& s) -> QVariant { return s.assistantTitle(); },
     &SettingsState::assistantTitleChanged},
    {[](const SettingsState& s) -> QVariant { return s.assistantHasToken(); },
     &SettingsState::assistantHasTokenChanged},
    {[](const SettingsState& s) -> QVariant { return s.autostart(); },
     &SettingsState::autostartChanged},
    {[](const SettingsState& s) -> QVariant { return s.closeAction(); },
     &SettingsState::closeActionChanged},
    {[](const SettingsState& s) -> QVariant { return s.meshMax(); },
     &SettingsState::meshMaxChanged},
    {[](const SettingsState& s) -> QVariant { return s.relayText(); },
     &SettingsState::relayTextChanged},
    {[](const SettingsState& s) -> QVariant { return s._versionText(); },
     &SettingsState::versionTextChanged},
};

}  // namespace

SettingsState::SettingsState(QObject* parent) : SettingsState(Tolva::I(), parent) {}

// The three functions are members so that they can be replaced. The state is held by reference and
// must outlive this object and the saves it has started.
SettingsState::SettingsState(Tolva& state, QObject* parent)
    : QObject(parent),
      writeAutostart([](bool on) { Host::setAutostart(on); }),
      viewerSupported(viewerBound),
      openUrl(&Host::openUrl),
      state_(state) {
  // The first values are stored without signals, before connecting, so that the first refresh()
  // has a full shown_ to compare with.
  for (const Watched& w : kWatched) shown_.push_back(w.read(*this));
  featureModel_.update(features());
  exportModel_.update(exports());
  connect(&state_, &Tolva::changed, this, [this] {
    // The state may become ready only after the page was made; the fields are then filled at the
    // first change that finds it ready.
    if (!setUp_ && state_.ready()) setUp();
    refresh();
  });
  if (state_.ready()) setUp();
}

QVariant FeatureRows::data(const QModelIndex& index, int role) const {
  const FeatureRow* r = rowAt(index);
  if (r == nullptr) return {};
  switch (role) {
    case NameRole:
      return r->name;
    case LabelRole:
      return r->label;
    case OnRole:
      return r->on;
    default:
      return {};
  }
}

QHash<int, QByteArray> FeatureRows::roleNames() const {
  return {{NameRole, "name"}, {LabelRole, "label"}, {OnRole, "isOn"}};
}

// The label is compared because it is translated text and can change while the name stays the
// same. The name itself is not reported as a changed role.
QList<int> FeatureRows::changedRoles(const FeatureRow& old, const FeatureRow& now) const {
  QList<int> roles;
  if (old.label != now.label) roles << LabelRole;
  if (old.on != now.on) roles << OnRole;
  return roles;
}

QVariant ExportRows::data(const QModelIndex& index, int role) const {
  const ExportRow* r = rowAt(index);
  if (r == nullptr) return {};
  switch (role) {
    case PathRole:
      return r->path;
    case ShownRole:
      return r->shown;
    case ReadonlyRole:
      return r->readonly;
    default:
      return {};
  }
}

QHash<int, QByteArray> ExportRows::roleNames() const {
  return {{PathRole, "path"}, {ShownRole, "shown"}, {ReadonlyRole, "readOnly"}};
}

// The shown text can change under an unchanged path: "~/docs" reads differently once the home
// folder is another.
QList<int> ExportRows::changedRoles(const ExportRow& old, const ExportRow& now) const {
  QList<int> roles;
  if (old.shown != now.shown) roles << ShownRole;
  if (old.readonly != now.readonly) roles << ReadonlyRole;
  return roles;
}

// Signals every watched property although its value is the same. After a refused save the bindings
// read again, and a switch the user has moved goes back to the value still in force.
void SettingsState::reshow() {
  for (const Watched& w : kWatched) emit(this->*w.notify)();
}

void SettingsState::refresh() {
  featureModel_.update(features());
  exportModel_.update(exports());
  for (std::size_t i = 0; i < std::size(kWatched); ++i) {
    QVariant now = kWatched[i].read(*this);
    if (now == shown_[i]) continue;
    // Stored before the signal, so that a handler that leads back into refresh() finds the new
    // value and does not signal it again.
    shown_[i] = std::move(now);
    emit(this->*kWatched[i].notify)();
  }
}

// Runs once: later changes of the state must not overwrite what the user is typing in the name and
// port fields.
void SettingsState::setUp() {
  if (setUp_) return;
  setUp_ = true;
  const Json& name = member(settings(), "name");
  nameText_ = name.is_string() ? asText(name) : state_.runningName();
  const Json& port = member(settings(), "port");
  const qint64 p = port.is_number() ? port.get<qint64>() : 0;
  // Port 0 means none is set and shows as an empty field; parsePort() turns an empty field back
  // into 0.
  portText_ = p == 0 ? QString() : QString::number(p);
  emit fieldsChanged();
}

void SettingsState::setBusy(bool on) {
  if (busy_ == on) return;
  busy_ = on;
  emit busyChanged();
}

const Json& SettingsState::settings() const { return state_.lastSettings(); }

// ---- reading

bool SettingsState::acceptClick() const {
  // The setting's own boolean decides, even when false; the "auth" text is asked only when there
  // is no such boolean.
  const Json& v = member(settings(), "accept_click");
  if (v.is_boolean()) return v.get<bool>();
  return textAt(settings(), "auth") == "ask";
}

bool SettingsState::acceptOtp() const {
  const Json& v = member(settings(), "accept_otp");
  if (v.is_boolean()) return v.get<bool>();
  // Second choice of three: accept_otp, then accept_password, then whether "auth" is "password".
  const Json& p = member(settings(), "accept_password");
  if (p.is_boolean()) return p.get<bool>();
  return textAt(settings(), "auth") == "password";
}

bool SettingsState::passwordOn() const { return isTrue(settings(), "password_set"); }

bool SettingsState::keyOn() const {
  const Json& v = member(settings(), "key_set");
  if (v.is_boolean()) return v.get<bool>();
  return textAt(settings(), "secret") == "key";
}

QString SettingsState::home() const {
  const Json& h = member(settings(), "home");
  return h.is_string() ? asText(h) : QStringLiteral("~");
}

bool SettingsState::portUnset() const {
  const Json& p = member(settings(), "port");
  return !p.is_number() || p.get<double>() == 0;
}

QStringList SettingsState::lanAddrs() const { return state_.lanAddrs(); }

// The rows and their order come from kFeatures; the settings only decide which are on, so a
// feature unknown to the table is not shown.
std::vector<FeatureRow> SettingsState::features() const {
  const Json& map = member(settings(), "features");
  std::vector<FeatureRow> out;
  for (const char* name : kFeatures) {
    out.push_back({name, ui::tr(QStringLiteral("f_") + name), isTrue(map, name)});
  }
  return out;
}

// Entries that are not objects are skipped, so an index counts the remaining ones. exports()
// builds its rows from this same list, which is why a row's index fits setExportReadonly() and
// removeExport().
std::vector<ExportEntry> SettingsState::_exports() const {
  std::vector<ExportEntry> out;
  const Json& list = member(settings(), "exports");
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_object()) continue;
    out.push_back({asText(member(e, "path")), isTrue(e, "readonly")});
  }
  return out;
}

std::vector<ExportRow> SettingsState::exports() const {
  std::vector<ExportRow> out;
  for (const ExportEntry& e : _exports()) out.push_back({e.path, shownPath(e.path), e.readonly});
  return out;
}

QString SettingsState::shownPath(const QString& path) const {
  if (path == "~") return ui::tr("exports_home", {{"home", home()}});
  // mid(1) drops the "~" and keeps the slash: with home "/home/u", "~/docs" becomes
  // "/home/u/docs".
  if (path.startsWith("~/")) return home() + path.mid(1);
  return path;
}

double SettingsState::termKeep() const {
  const Json& v = member(settings(), "term_keep");
  return v.is_number() ? v.get<double>() : 30;
}

QVariantList SettingsState::termChoices() const {
  // The set sorts the choices and drops doubles. A kept time of 45 appears between 30 and 120,
  // while 120 adds nothing; the current value thus always has an entry to select.
  std::set<double> choices(std::begin(kTermPresets), std::end(kTermPresets));
  choices.insert(termKeep());
  QVariantList out;
  for (double m : choices) out.push_back(QVariantMap{{"minutes", m}, {"label", termLabel(m)}});
  return out;
}

QString SettingsState::termLabel(double m) {
  if (m == 0) return ui::tr("term_keep_off");
  // Only full hours are told in hours: 120 gives 2, while 90 leaves a remainder of 30 and is told
  // as 90 minutes. Zero was handled above, as it would be off and not a number of minutes.
  if (m >= 60 && std::fmod(m, 60) == 0) return ui::tr("hours_n", {{"n", QString::number(m / 60)}});
  return ui::tr("minutes_n", {{"n", QString::number(m, 'g', 15)}});
}

QString SettingsState::assistantVia() const {
  return asText(member(member(settings(), "assistant"), "via"));
}

QString SettingsState::assistantTitle() const {
  const QString via = assistantVia();
  return via.isEmpty() ? ui::tr("asst_not_set") : ui::tr("asst_gw", {{"id", fmtId(via)}});
}

bool SettingsState::assistantHasToken() const {
  return isTrue(member(settings(), "assistant"), "has_token");
}

bool SettingsState::autostart() const { return isTrue(member(settings(), "ui"), "autostart"); }

QString SettingsState::closeAction() const { return state_.closeAction(); }

// An empty function counts as no support, since calling it would throw.
bool SettingsState::meetingRows() const { return viewerSupported && viewerSupported(); }

int SettingsState::meshMax() const {
  // Whatever the settings hold, the page gets 2 to 6: a stored 9 shows as 6.
  return std::clamp(Call::meshMax(member(settings(), "ui")), 2, 6);
}

QString SettingsState::relay() const { return Call::relayDefault(member(settings(), "ui")); }

QString SettingsState::relayText() const {
  const QString r = relay();
  return r.isEmpty() ? ui::tr("meet_relay_none") : fmtId(r);
}

// Joins the library's version with the daemon's, each of which may be unknown. Library "1.4.2"
// with daemon "1.4" and no revision shows just "1.4.2", as the one begins with the other. With
// revision "abc" the daemon is "1.4（abc）" and both are shown, unless the library's text is exactly
// that.
QString SettingsState::_versionText() const {
  QString lib;
  try {
    lib = Native::I().version();
  } catch (const std::exception&) {
  }
  const std::optional<Json>& status = state_.lastStatus();
  const QString app = status ? asText(member(*status, "app_version")) : QString();
  const QString rev = status ? asText(member(*status, "src_rev")) : QString();
  QString daemon;
  if (!app.isEmpty()) daemon = rev.isEmpty() ? app : app + "（" + rev + "）";
  if (lib.isEmpty()) return daemon;
  if (daemon.isEmpty() || daemon == lib || (rev.isEmpty() && lib.startsWith(app))) return lib;
  return lib + " · " + ui::tr("version_daemon", {{"v", daemon}});
}

// ---- changes

QCoro::Task<Json> SettingsState::_save(Json set) {
  QPointer<SettingsState> self(this);
  setBusy(true);
  Json reply = co_await state_.saveSettings(std::move(set));
  if (!isTrue(reply, "ok")) toast(settingsWhy(reply), true);
  if (self && !isTrue(reply, "ok")) self->reshow();
  if (self) setBusy(false);
  co_return reply;
}

std::optional<int> SettingsState::parsePort(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return 0;
  // At most nine digits, so toInt() cannot overflow before the range test: 65535 passes, 65536 and
  // "80a" give nullopt.
  static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]{1,9}$"));
  if (!number.match(t).hasMatch()) return std::nullopt;
  const int p = t.toInt();
  if (p < 0 || p > 65535) return std::nullopt;
  return p;
}

QCoro::Task<void> SettingsState::_saveName(QString text) {
  const Json set = {{"name", js(text.trimmed())}};
  co_await saveRestarting(set);
}

QCoro::Task<void> SettingsState::_savePort(QString text) {
  const std::optional<int> port = parsePort(text);
  if (!port) {
    toast(ui::tr("port_bad"), true);
    co_return;
  }
  const Json set = {{"port", *port}};
  co_await saveRestarting(set);
}

QCoro::Task<void> SettingsState::saveRestarting(Json set) {
  QPointer<SettingsState> self(this);
  // Taken before the first wait, because state_ is read through this object, which may be gone by
  // the time the daemon is to be restarted.
  Tolva& state = state_;
  setBusy(true);
  const Json reply = co_await state.saveSettings(std::move(set));
  if (!isTrue(reply, "ok")) {
    toast(settingsWhy(reply), true);
  } else if (isTrue(reply, "restart")) {
    const std::optional<QString> failed = co_await state.restartDaemon();
    if (!failed) {
      toast(ui::tr("restarted"));
    } else {
      toast(*failed, state.inProcess());
    }
  } else {
    toast(ui::tr("saved"));
  }
  if (self) setBusy(false);
}

void SettingsState::setAccept(const QString& key, bool on) {
  if (key != "accept_click" && key != "accept_otp") return;
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without being
  // awaited. The other setters that call _save() rely on this too.
  _save(Json{{key.toStdString(), on}});
}

void SettingsState::setFeature(const QString& name, bool on) {
  // Sends the one feature that changed, not the whole map.
  _save(Json{{"features", {{name.toStdString(), on}}}});
}

void SettingsState::setTermKeep(double minutes) {
  _save(Json{{"term_keep", minutesJson(minutes)}});
}

void SettingsState::saveAssistant(const QString& via, const QString& token) {
  _save(Json{
      {"assistant",
       {{"via", js(noSpace(via))}, {"port", kAssistantPort}, {"token", js(token.trimmed())}}}});
}

namespace {

Json exportsJson(const std::vector<ExportEntry>& list) {
  Json out = Json::array();
  for (const ExportEntry& e : list) out.push_back({{"path", js(e.path)}, {"readonly", e.readonly}});
  return out;
}

}  // namespace

// The list is sent whole, so it is read afresh from the settings and changed in a copy. An index
// that no longer fits, as when the list has become shorter, does nothing.
void SettingsState::setExportReadonly(int index, bool on) {
  std::vector<ExportEntry> list = _exports();
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  list[static_cast<std::size_t>(index)].readonly = on;
  _save(Json{{"exports", exportsJson(list)}});
}

void SettingsState::removeExport(int index) {
  std::vector<ExportEntry> list = _exports();
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  list.erase(list.begin() + index);
  _save(Json{{"exports", exportsJson(list)}});
}

// False means the path is already listed, compared as text, and nothing is sent. True means only
// that the save has started; a refusal comes later as a toast.
bool SettingsState::addExport(const QString& path) {
  std::vector<ExportEntry> list = _exports();
  if (std::any_of(list.begin(), list.end(), [&](const ExportEntry& e) { return e.path == path; }))
    return false;
  std::vector<ExportEntry> next;
  // The first folder added to an empty list brings the home folder along as a writable entry:
  // adding "/srv" sends "~" and "/srv".
  if (list.empty()) next.push_back({QStringLiteral("~"), false});
  next.insert(next.end(), list.begin(), list.end());
  next.push_back({path, false});
  _save(Json{{"exports", exportsJson(next)}});
  return true;
}

// Checks the form only, not whether the folder exists. "~/docs", "/srv", "C:\data" and "C:/data"
// pass; "docs", "~bob" and "C:data" do not.
bool SettingsState::exportPathOk(const QString& text) const {
  const QString t = text.trimmed();
  if (t == "~" || t.startsWith("~/") || t.startsWith('/')) return true;
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[\\\\/]"));
  return drive.match(t).hasMatch();
}

void SettingsState::pickFolder() { pick(); }

QCoro::Task<void> SettingsState::pick() {
  QPointer<SettingsState> self(this);
  const std::optional<QString> path = co_await AppContext::I().folderPicker().pick(home());
  if (!self) co_return;
  // An invalid QVariant tells the page that no folder was picked.
  emit picked(path ? QVariant(*path) : QVariant());
}

QCoro::Task<void> SettingsState::_setAutostart(bool on) {
  // The system's autostart entry is written first and the setting saved only if that worked, so a
  // failed write does not leave the setting saying on.
  try {
    writeAutostart(on);
  } catch (const std::exception& e) {
    toast(QString::fromStdString(e.what()), true);
    co_return;
  }
  const Json reply = co_await state_.setUi(QStringLiteral("autostart"), on);
  if (!isTrue(reply, "ok")) toast(settingsWhy(reply), true);
}

void SettingsState::setUi(const QString& key, const QVariant& value) {
  Json v = fromVariant(value);
  // Whole numbers are sent as integers, so 4.0 becomes 4, and fractions stay as they are.
  if (v.is_number_float() && v.get<double>() == std::trunc(v.get<double>()))
    v = static_cast<qint64>(v.get<double>());
  // The lambda captures nothing and gets all it needs as parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is gone after this
  // statement while the coroutine still waits.
  [](QPointer<SettingsState> self, Tolva& state, QString k, Json value) -> QCoro::Task<void> {
    const Json reply = co_await state.setUi(std::move(k), std::move(value));
    if (!isTrue(reply, "ok")) toast(settingsWhy(reply), true);
    if (self && !isTrue(reply, "ok")) self->reshow();
  }(this, state_, key, std::move(v));
}

void SettingsState::saveRelay(const QString& text) {
  setUi(QStringLiteral("meet_relay"), noSpace(text));
}

// ---- the secret block

QVariantMap SettingsState::toggleOf(bool passwordSelected, bool keySelected) const {
  if (passwordSelected != passwordOn()) return {{"kind", "password"}, {"on", passwordSelected}};
  if (keySelected != keyOn()) return {{"kind", "key"}, {"on", keySelected}};
  return {};
}

// Both entries are compared in normalised form, and that form is returned for saving. Problems
// found by passwordProblem() come first, then fewer than 4 characters, then a mismatch, so two
// equal but short entries are told as short.
QVariantMap SettingsState::checkNewPassword(const QString& first, const QString& second) const {
  const QString a = normPassword(first);
  const QString b = normPassword(second);
  std::optional<QString> problem = passwordProblem(a);
  if (!problem) problem = passwordProblem(b);
  if (problem) return {{"error", *problem}};
  if (a.size() < 4) return {{"error", ui::tr("password_short")}};
  if (a == b) return {{"password", a}};
  return {{"error", ui::tr("password_differ")}};
}

void SettingsState::setPassword(const QString& password) {
  _save(Json{{"password", js(password)}});
}

void SettingsState::keyGen() { _save(Json{{"key", "gen"}}); }

void SettingsState::keyClear() { _save(Json{{"key", "clear"}}); }

void SettingsState::importKey(const QString& line) {
  const QString t = line.trimmed();
  if (t.isEmpty()) return;
  _save(Json{{"key", {{"import", js(t)}}}});
}

// The export travels as a settings request but changes nothing shown, so it skips _save() and its
// busy state. Success is judged by the key being in the reply.
QCoro::Task<void> SettingsState::_copyKey() {
  const Json set = {{"key", "export"}};
  const Json reply = co_await state_.saveSettings(set);
  const Json& key = member(reply, "key_private");
  if (key.is_string()) {
    putSecretOnClipboard(asText(key));
    toast(ui::tr("key_copied"));
    co_return;
  }
  const Json& why = member(reply, "why");
  toast(why.is_string() ? asText(why) : ui::tr("key_none"), true);
}

// Offers the clipboard's text only when it looks like a private key line; other content gives an
// empty string and does not reach the field.
QString SettingsState::importPrefill() const {
  const QString text = QGuiApplication::clipboard()->text().trimmed();
  return text.startsWith(kKeyPrefix) ? text : QString();
}

}  // namespace tolva::ui
