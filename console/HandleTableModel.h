// One table of the console (devices or clients): rows of texts keyed by the server's record
// handle. A refresh changes texts in place, appends new rows at the end and removes the rows
// it did not confirm, so the view keeps its selection and scroll position.
// Owned by the monitor session; touched on the window's thread only. It holds texts and
// handles, not records: what a column shows is decided by the session.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>

#include <cstdint>
#include <unordered_map>
#include <vector>

class HandleTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int HandleRole = Qt::UserRole + 1;

    struct Row {
        std::uint32_t handle = 0;
        std::vector<QString> texts;
    };

    explicit HandleTableModel(QStringList headers, std::vector<int> widths, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const std::vector<int>& columnWidths() const { return widths_; }
    int rowOf(std::uint32_t handle) const;  // -1 when no row shows that handle
    std::uint32_t handleAt(int row) const { return rows_[static_cast<std::size_t>(row)].handle; }
    const QString& textAt(int row, int column) const;

    // A refresh: every row starts stale; confirm() the rows the reply mentions, change their
    // texts with setText(), add new rows with appendRows(), then finishRefresh() removes the
    // rows still stale and tells the views once.
    void beginRefresh();
    void confirm(int row);
    void setText(int row, int column, QString text);
    void appendRows(std::vector<Row> rows);
    void finishRefresh();

    // Reorders the rows: order[i] is the current index of the row that moves to position i.
    // Selections and current indexes follow their rows.
    void applyOrder(const std::vector<int>& order);

private:
    void rebuildIndex();

    QStringList headers_;
    std::vector<int> widths_;
    std::vector<Row> rows_;
    std::vector<char> stale_;
    std::unordered_map<std::uint32_t, int> rowByHandle_;
    bool refreshing_ = false;
};
