#pragma once
// The Log page's model: one column, no heading, each row's text fetched from the log only when the
// view paints it. The rows follow the log only through SetLines (the refresh message): the log
// keeps its newest lines, so rows go at the top as old lines go and come at the bottom.
#include <QAbstractListModel>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class TLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    // lineAt returns the line with the given number (counted from the first line ever logged), or
    // nothing when the log no longer or not yet holds it.
    using LineSource = std::function<std::optional<std::string>(std::uint64_t)>;
    explicit TLogModel(LineSource lineAt, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The log now holds `count` lines from line number `first` on. Rows of lines that went are
    // removed and rows of new lines appended, so the view's current row stays on its line.
    void SetLines(std::uint64_t first, int count);
    std::uint64_t FirstLine() const { return first_; }

private:
    LineSource lineAt_;
    std::uint64_t first_ = 0;   // the line number of row 0
    int rows_ = 0;
};
