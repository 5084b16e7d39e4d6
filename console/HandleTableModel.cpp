/*
 * Backs a table view with rows of texts, one server handle per row, and a map from handle to row
 * index that must match the row vector. A refresh goes in order: beginRefresh, then confirm and
 * setText for each known row, appendRows for new ones, and finally finishRefresh. finishRefresh
 * sends one repaint signal and removes the unconfirmed rows in runs. applyOrder permutes the rows
 * for sorting and moves persistent indexes with them. Whenever rows are removed or reordered, the
 * map is rebuilt so rowOf keeps returning current positions.
 */
#include "HandleTableModel.h"

#include <utility>

HandleTableModel::HandleTableModel(QStringList headers, std::vector<int> widths, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)), widths_(std::move(widths)) {}

int HandleTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HandleTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

// Out-of-range indexes give an empty QVariant. Display text comes from the row's texts and
// HandleRole gives the row's handle.
QVariant HandleTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole) return row.texts[static_cast<std::size_t>(index.column())];
    if (role == HandleRole) return QVariant::fromValue(row.handle);
    return {};
}

QVariant HandleTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size())
        return headers_[section];
    return {};
}

// The lookup goes through rowByHandle_, so it is right only while that map matches rows_.
int HandleTableModel::rowOf(std::uint32_t handle) const {
    const auto it = rowByHandle_.find(handle);
    return it == rowByHandle_.end() ? -1 : it->second;
}

const QString& HandleTableModel::textAt(int row, int column) const {
    return rows_[static_cast<std::size_t>(row)].texts[static_cast<std::size_t>(column)];
}

// Every existing row starts marked stale. Rows appended during the refresh are pushed as not
// stale, so they survive finishRefresh.
void HandleTableModel::beginRefresh() {
    stale_.assign(rows_.size(), 1);
    refreshing_ = true;
}

// Does nothing outside a refresh. Inside one, row must be a valid index into stale_.
void HandleTableModel::confirm(int row) {
    if (refreshing_) stale_[static_cast<std::size_t>(row)] = 0;
}

// Sends no signal: the views learn of the change from the single dataChanged in finishRefresh.
void HandleTableModel::setText(int row, int column, QString text) {
    rows_[static_cast<std::size_t>(row)].texts[static_cast<std::size_t>(column)] = std::move(text);
}

void HandleTableModel::appendRows(std::vector<Row> rows) {
    if (rows.empty()) return;
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    for (Row& row : rows) {
        // Texts are resized to the column count so data() and textAt can index any column. The map
        // entry takes the position the row is about to occupy.
        row.texts.resize(static_cast<std::size_t>(headers_.size()));
        rowByHandle_.emplace(row.handle, static_cast<int>(rows_.size()));
        rows_.push_back(std::move(row));
        stale_.push_back(0);
    }
    endInsertRows();
}

void HandleTableModel::finishRefresh() {
    refreshing_ = false;
    // Texts of the existing rows changed in place: one signal repaints them all.
    if (!rows_.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::DisplayRole});
    // Remove stale runs from the bottom up so the indexes above stay valid.
    bool removed = false;
    // Scans from the bottom for runs of stale rows. Example: stale [0,1,1,0,1] removes row 4
    // first, then rows 1-2, and ends with end at 0.
    int end = static_cast<int>(stale_.size());
    while (end > 0) {
        if (!stale_[static_cast<std::size_t>(end - 1)]) { --end; continue; }
        int begin = end - 1;
        while (begin > 0 && stale_[static_cast<std::size_t>(begin - 1)]) --begin;
        beginRemoveRows({}, begin, end - 1);
        rows_.erase(rows_.begin() + begin, rows_.begin() + end);
        endRemoveRows();
        removed = true;
        end = begin;
    }
    stale_.clear();
    // The map is rebuilt only after a removal, because appendRows already indexed the new rows at
    // their final positions.
    if (removed) rebuildIndex();
}

void HandleTableModel::applyOrder(const std::vector<int>& order) {
    // An order of the wrong length is ignored and the rows stay as they are.
    if (order.size() != rows_.size()) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newPosition(order.size());
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // newPosition is the inverse permutation. Example: order [2,0,1] moves old row 2 to
        // position 0, so newPosition[2]=0, newPosition[0]=1 and newPosition[1]=2.
        newPosition[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
        sorted.push_back(std::move(rows_[static_cast<std::size_t>(order[i])]));
    }
    rows_ = std::move(sorted);
    // Persistent indexes still hold old row numbers, and the inverse permutation maps each one to
    // its new position.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before)
        after.push_back(index(newPosition[static_cast<std::size_t>(old.row())], old.column()));
    changePersistentIndexList(before, after);
    rebuildIndex();
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void HandleTableModel::rebuildIndex() {
    rowByHandle_.clear();
    rowByHandle_.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) rowByHandle_.emplace(rows_[i].handle, static_cast<int>(i));
}
