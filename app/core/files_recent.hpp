// The recent folders and copies of each peer, kept in the ui map's files_recent key.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

// A process-wide cache per peer, filled on first use from the saved map; each change saves the
// peer's member through the state's ui edits, which run one after the other in call order.
class FilesRecent {
 public:
  static constexpr int kMax = 10;

  static QStringList dirs(Tolva& state, const QString& peer);
  // Copy records {up, name, src, dst, at}, most recent first.
  static Json files(Tolva& state, const QString& peer);
  static void addDir(Tolva& state, const QString& peer, const QString& dir);
  static void addFile(Tolva& state, const QString& peer, const QString& dst, const QString& name,
                      const QString& src, bool up);
  static QCoro::Task<void> _save(Tolva& state, QString peer);
  // Forgets the cache (tests).
  static void _reset();
};

}  // namespace tolva::ui
