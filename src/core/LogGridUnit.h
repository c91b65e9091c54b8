#pragma once
// The Log page's model: one column, no heading, each row's text fetched from the log only when the
// view paints it. The rows follow the log only through SetLines (the refresh message): the log
// keeps its newest lines, so rows go at the top as old lines go and come at the bottom.
#include <QAbstractListModel>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A log line is for a person to read: a longer text (a broker can send error texts of any length)
// is cut to this many bytes, at a character boundary, and marked as cut. With the log's 10,000
// lines this keeps the whole log near 10 MB whatever the texts.
inline constexpr std::size_t kLogLineBytes = 1000;
// The text as the log keeps it: unchanged up to kLogLineBytes, else its first bytes (never part
// of a UTF-8 sequence) followed by " [... N bytes cut]".
std::string LogLineText(std::string_view text);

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
