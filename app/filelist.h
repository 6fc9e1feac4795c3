#pragma once

#include "dummies/listing.h"

#include <QAbstractListModel>
#include <QIcon>
#include <QList>
#include <vector>

namespace morlaken {

// The rows of the file list: caption and icon index, handed over whole at each refill.
class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    FileListModel(const QList<QIcon>& images, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Replaces every row in one reset.
    void setRows(std::vector<ListRow> rows);
    const std::vector<ListRow>& rows() const { return rows_; }

private:
    const QList<QIcon>& images_;
    std::vector<ListRow> rows_;
};

} // namespace morlaken
