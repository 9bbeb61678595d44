// A list model whose rows are brought to a new list by row: rows of keys no longer listed are
// removed, rows of the same key moved to their new place, new keys inserted, and a row whose key
// stayed tells only the roles that changed. Views keep their delegates and never see a reset.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QList>

namespace tolva::ui {

template <class Row>
class KeyedRows : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : count();
  }
  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<Row>& rows() const { return rows_; }

 protected:
  // The roles in which two rows of the same key differ; empty when they do not.
  virtual QList<int> changedRoles(const Row& old, const Row& now) const = 0;
  virtual bool sameKey(const Row& a, const Row& b) const = 0;

  // The row of a valid index of this model; null for any other.
  const Row* rowAt(const QModelIndex& index) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
      return nullptr;
    }
    return &rows_[static_cast<std::size_t>(index.row())];
  }

  // Brings the rows to these; true when their count changed.
  bool updateRows(std::vector<Row> rows) {
    const int before = count();
    auto listed = [&](const Row& r) {
      return std::any_of(rows.begin(), rows.end(), [&](const Row& n) { return sameKey(r, n); });
    };
    for (int i = count() - 1; i >= 0; --i) {
      if (listed(rows_[static_cast<std::size_t>(i)])) continue;
      beginRemoveRows({}, i, i);
      rows_.erase(rows_.begin() + i);
      endRemoveRows();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int at = static_cast<int>(i);
      auto found =
          std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(i, rows_.size())),
                       rows_.end(), [&](const Row& r) { return sameKey(r, rows[i]); });
      if (found == rows_.end()) {
        beginInsertRows({}, at, at);
        rows_.insert(rows_.begin() + at, rows[i]);
        endInsertRows();
        continue;
      }
      // Rows before i are in place, so a row of this key only ever comes up from below.
      if (const int from = static_cast<int>(found - rows_.begin()); from != at) {
        beginMoveRows({}, from, from, {}, at);
        Row moved = std::move(*found);
        rows_.erase(found);
        rows_.insert(rows_.begin() + at, std::move(moved));
        endMoveRows();
      }
      const QList<int> roles = changedRoles(rows_[i], rows[i]);
      if (roles.isEmpty()) continue;
      rows_[i] = std::move(rows[i]);
      emit dataChanged(index(at), index(at), roles);
    }
    // A key listed twice before leaves its second old row at the end.
    if (rows_.size() > rows.size()) {
      beginRemoveRows({}, static_cast<int>(rows.size()), count() - 1);
      rows_.resize(rows.size());
      endRemoveRows();
    }
    return count() != before;
  }

 private:
  std::vector<Row> rows_;
};

}  // namespace tolva::ui
