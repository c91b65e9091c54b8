/*
 * Cuts over-long log texts to a bounded, marked form and presents the log as a one-column list
 * whose rows hold only line numbers. SetLines slides a window (first_, rows_) forward, removing
 * rows at the top and appending at the bottom, while data asks lineAt_ for a row's text only when
 * it is painted.
 */
#include "core/LogGridUnit.h"

#include <QString>

#include <algorithm>

#include "platform/Utf8Prefix.h"

std::string LogLineText(std::string_view text)
{
    if (text.size() <= kLogLineBytes)
        return std::string(text);
    // The kept part may be shorter than kLogLineBytes when the limit falls inside a character, and
    // the count covers every dropped byte: 1500 bytes with 999 kept gives " [... 501 bytes cut]".
    const std::string_view kept = platform::Utf8Prefix(text, kLogLineBytes);
    return std::string(kept) + " [... " + std::to_string(text.size() - kept.size()) + " bytes cut]";
}

TLogModel::TLogModel(LineSource lineAt, QObject* parent) : QAbstractListModel(parent), lineAt_(std::move(lineAt)) {}

int TLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

QVariant TLogModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.column() != 0 || index.row() < 0 || index.row() >= rows_)
        return {};
    // Row r shows line number first_ + r; a line the log no longer holds gives an empty cell.
    auto line = lineAt_(first_ + static_cast<std::uint64_t>(index.row()));
    if (!line)
        return {};
    return QString::fromStdString(*line);
}

void TLogModel::SetLines(std::uint64_t first, int count)
{
    if (first < first_ || count < 0)
        return;   // lines never come back
    if (first > first_) {
        const std::uint64_t gone = first - first_;
        // Clamped to the rows that exist: with 5 rows and first moved on by 8, all 5 rows go, then
        // first_ jumps the remaining 3.
        const int removed = static_cast<int>(std::min<std::uint64_t>(gone, static_cast<std::uint64_t>(rows_)));
        if (removed > 0) {
            beginRemoveRows(QModelIndex(), 0, removed - 1);
            rows_ -= removed;
            first_ += static_cast<std::uint64_t>(removed);
            endRemoveRows();
        }
        first_ = first;   // lines that came and went between two refreshes never had rows
    }
    // count is the new total; rows only grow here, since the removal above already shrank rows_.
    if (count > rows_) {
        beginInsertRows(QModelIndex(), rows_, count - 1);
        rows_ = count;
        endInsertRows();
    }
}
