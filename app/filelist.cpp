/*
 * Serves the rows last given to setRows() to a view as a flat, one-column list, turning each row's
 * caption and icon index into text, tooltip and picture on request.
 */
#include "app/filelist.h"

namespace morlaken {

// Only a reference to `images` is kept, so the list must outlive the model and must not be a
// temporary.
FileListModel::FileListModel(const QList<QIcon>& images, QObject* parent)
    : QAbstractListModel(parent), images_(images) {}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows have no children; without the 0 a tree view would find the
    // whole list again under each row.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()))
        return {};
    const ListRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromUtf8(row.caption.data(), static_cast<qsizetype>(row.caption.size()));
    case Qt::AccessibleDescriptionRole:
    case Qt::ToolTipRole:
        // What the icon shows, in words.
        return row.icon == kDummyIcon ? QStringLiteral("Dummy") : QStringLiteral("Bild");
    case Qt::DecorationRole:
        // An index outside the list gives no icon, while the caption still shows: with two images,
        // 0 and 1 have one, -1 and 2 do not.
        return row.icon >= 0 && row.icon < images_.size() ? QVariant(images_[row.icon])
                                                          : QVariant();
    default:
        return {};
    }
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return QStringLiteral("Filename");
    return {};
}

void FileListModel::setRows(std::vector<ListRow> rows) {
    // The swap has to stay between the two reset calls: views then drop their old indexes,
    // selection included, and read the new row count.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

} // namespace morlaken
