// Draws the "Processed" cell of a running transfer as a progress bar with its caption (bytes,
// percent, rate, time left), the way a transfer list draws its rows; every other cell is drawn
// as usual.
#pragma once

#include <QStyledItemDelegate>

class ProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
