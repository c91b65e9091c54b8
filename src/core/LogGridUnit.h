#pragma once
// The Log page's model: one column, no heading, each row's text fetched from the log only when the
// view paints it. The row count follows the log only through SetRowCount (the refresh message).
#include <QAbstractListModel>

#include <functional>
#include <optional>
#include <string>

class TLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    // lineAt returns the line at a zero-based index, or nothing when the log has no such line.
    using LineSource = std::function<std::optional<std::string>(int)>;
    explicit TLogModel(LineSource lineAt, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The log only grows, so a larger count appends rows and a smaller one is ignored.
    void SetRowCount(int count);

private:
    LineSource lineAt_;
    int rows_ = 0;
};
