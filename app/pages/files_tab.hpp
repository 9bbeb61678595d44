// The files tab's state: the peer's folder listed through the password prompt, the toggles, the
// copies started here and the Recent menu.
#pragma once

#include <functional>
#include <optional>

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/devmap.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;
class Transfer;
class FilesTabState;

// The copies the panel shows, newest first: a row per job, its status line changing with the job
// and every second while it runs (the speed).
class FileJobs : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { JobRole = Qt::UserRole + 1, StatusRole };
  explicit FileJobs(const FilesTabState& tab);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // Brings the rows to these jobs (in their order) by removals and inserts.
  void sync(const QList<QPointer<Transfer>>& jobs);

 signals:
  void countChanged();

 private:
  struct Row {
    QPointer<Transfer> job;
    QString status;
  };
  // A new status line of the row of this job, told as its row's change.
  void restate(const Transfer* job);
  void tickRunning();
  // Takes out the rows of jobs deleted elsewhere.
  void dropGone();

  const FilesTabState& tab_;
  std::vector<Row> rows_;
  QTimer clock_;
};

// The folder's entries the list shows, in their order: made again only when the listing, the
// hidden switch or the order change, so that nothing else the tab does touches its rows.
class FileEntries : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, KindRole, SizeRole, MtimeRole, LinkRole };
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // A new listing (folders first, by name), shown as the switches say.
  void setListing(Json entries, bool showHidden, bool byTime);
  // The rows again from the listing: those without a UTF-8 name left out, the hidden ones
  // unless showHidden, ordered by time when byTime.
  void refilter(bool showHidden, bool byTime);
  const Json& listing() const { return entries_; }
  // The rows as the listing's records.
  Json toJson() const;

 signals:
  void countChanged();

 private:
  Json entries_ = Json::array();
  std::vector<std::size_t> rows_;  // indexes into entries_
};

class FilesTabState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer MEMBER peer_ NOTIFY peerChanged)
  // The folder shown first.
  Q_PROPERTY(QString startPath MEMBER startPath_ NOTIFY startPathChanged)
  Q_PROPERTY(bool mountable MEMBER mountable_ NOTIFY mountableChanged)
  Q_PROPERTY(QString path READ path NOTIFY pathChanged)
  Q_PROPERTY(bool hasParent READ hasParent NOTIFY pathChanged)
  Q_PROPERTY(FileEntries* shown READ shown CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(bool showHidden READ showHidden WRITE setShowHidden NOTIFY showHiddenChanged)
  Q_PROPERTY(QString pathText MEMBER pathText_ NOTIFY pathTextChanged)
  Q_PROPERTY(QString downloadDir MEMBER downloadDir_ NOTIFY downloadDirChanged)
  Q_PROPERTY(FileJobs* jobs READ jobModel CONSTANT)
  // The peer paths that a download of this tab is copying: their Download buttons wait.
  Q_PROPERTY(QStringList busy READ busy NOTIFY jobsChanged)
  // The entries left out of the list because their names are not UTF-8 (none of them can be
  // copied), named; empty when there are none.
  Q_PROPERTY(QString notListed READ notListed NOTIFY listingChanged)
  Q_PROPERTY(bool sortTime READ sortTime NOTIFY sortChanged)
  Q_PROPERTY(QVariantList recentDirs READ recentDirs NOTIFY recentChanged)
  Q_PROPERTY(QVariantList recentFiles READ recentFiles NOTIFY recentChanged)
  // The peer's mounts on a session page; none elsewhere.
  Q_PROPERTY(MountCtl* mounts READ mounts NOTIFY mountsChanged)

 public:
  static constexpr int kPanelJobs = 6;

  explicit FilesTabState(QObject* parent = nullptr);
  FilesTabState(Tolva& state, QObject* parent);
  ~FilesTabState() override;

  QString path() const { return path_; }
  bool hasParent() const { return parent_.has_value(); }
  const std::optional<QString>& parentPath() const { return parent_; }
  FileEntries* shown() { return &shown_; }
  Json shownJson() const { return shown_.toJson(); }
  bool loading() const { return loading_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  bool showHidden() const { return showHidden_; }
  void setShowHidden(bool on);
  const QList<QPointer<Transfer>>& jobs() const { return jobs_; }
  FileJobs* jobModel() { return &jobModel_; }
  const QStringList& busy() const { return busy_; }
  QString notListed() const;
  // What a finished job left out, as one line; empty when nothing was.
  static QString leftOutText(const Transfer& job);
  bool sortTime() const;
  QVariantList recentDirs() const;
  QVariantList recentFiles() const;
  MountCtl* mounts() const { return mounts_; }

  // The download field from the user's downloads folder when still empty; the first listing.
  Q_INVOKABLE void start();
  Q_INVOKABLE void load(const QString& path, bool record = true);
  QCoro::Task<void> _load(QString path, bool record = true);
  Q_INVOKABLE void up();
  Q_INVOKABLE void home() { load(QStringLiteral("~")); }
  Q_INVOKABLE void refresh() { load(path_, false); }
  Q_INVOKABLE void submitPath() { load(pathText_.trimmed()); }
  Q_INVOKABLE void download(const QString& name);
  QCoro::Task<void> _downloadFrom(QString src, QString dst);
  // The files a file dialog picked, uploaded one after the other into the current folder.
  Q_INVOKABLE void uploadFiles(const QStringList& paths);
  Q_INVOKABLE void uploadUrls(const QList<QUrl>& urls);
  // Upload files: the stand-in's pick when one is set (window tests), else the view's dialog.
  Q_INVOKABLE void pickFiles();
  static std::function<std::optional<QStringList>()>& filesPick();
  Q_INVOKABLE void uploadFolder();
  QCoro::Task<void> _uploadAll(QStringList items, QString dest);
  Q_INVOKABLE void chooseDl();
  Q_INVOKABLE void recentDir(int index);
  Q_INVOKABLE void again(int index);
  QCoro::Task<void> _again(Json record);
  Q_INVOKABLE void toggleSort();
  Q_INVOKABLE void closeJob(QObject* job);
  // The job row's status line and speed.
  Q_INVOKABLE QString statusOf(QObject* job) const;
  static double speedOf(const Transfer& job);

  static QString _join(const QString& dir, const QString& name);
  Q_INVOKABLE QString join(const QString& dir, const QString& name) const {
    return _join(dir, name);
  }
  // A path for a narrow line: "…" and the last 45 characters when longer than 46.
  Q_INVOKABLE static QString shorten(const QString& text);
  Q_INVOKABLE static QString lastSegment(const QString& path);

 signals:
  void peerChanged();
  void startPathChanged();
  void mountableChanged();
  void pathChanged();
  void loadingChanged();
  void errorChanged();
  void showHiddenChanged();
  void pathTextChanged();
  void downloadDirChanged();
  // A new listing: its rows and what it left out.
  void listingChanged();
  void sortChanged();
  void mountsChanged();
  void jobsChanged();
  // The view opens its file dialog.
  void filesAsked();
  void recentChanged();

 private:
  void _started(Transfer* job);
  // The rows again for the switches.
  void reshow();
  void followSort();
  QCoro::Task<void> _uploadFolder();
  QCoro::Task<void> _chooseDl(QString from);
  QCoro::Task<void> _toggleSort();
  QCoro::Task<bool> awaitEnd(QPointer<Transfer> job);

  Tolva& state_;
  QString peer_;
  QString startPath_ = QStringLiteral("~");
  bool mountable_ = false;
  QString path_;
  std::optional<QString> parent_;
  bool more_ = false;  // the listing stopped at its limit
  bool loading_ = false;
  // The listing asked for while one is loading: asked once that one has ended, so that no
  // more than one is ever held at a time.
  struct Asked {
    QString path;
    bool record = true;
  };
  std::optional<Asked> next_;
  std::optional<QString> error_;
  bool showHidden_ = false;
  bool byTime_ = false;  // the order the rows have
  QString pathText_;
  QString downloadDir_;
  QList<QPointer<Transfer>> jobs_;
  FileJobs jobModel_{*this};
  FileEntries shown_;
  QStringList busy_;
  bool started_ = false;
  QPointer<MountCtl> mounts_;
};

}  // namespace tolva::ui
