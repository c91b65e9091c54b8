#include "core/LogGridUnit.h"

#include <QString>

TLogModel::TLogModel(LineSource lineAt, QObject* parent) : QAbstractListModel(parent), lineAt_(std::move(lineAt)) {}

int TLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

QVariant TLogModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.column() != 0 || index.row() < 0 || index.row() >= rows_)
        return {};
    auto line = lineAt_(index.row());
    if (!line)
        return {};
    return QString::fromStdString(*line);
}

void TLogModel::SetRowCount(int count)
{
    if (count <= rows_)
        return;
    beginInsertRows(QModelIndex(), rows_, count - 1);
    rows_ = count;
    endInsertRows();
}
