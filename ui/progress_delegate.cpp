#include "ui/progress_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QStringList>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/transfer_progress.h"
#include "ui/message_list_model.h"

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int percent = index.data(MessageListModel::kPercentRole).toInt();
  if (percent < 0) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The row's selection background first, then the bar inside the cell.
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  background.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(1, 1, -1, -1);
  bar.minimum = 0;
  bar.maximum = 100;
  bar.progress = percent;
  // The longest form of the caption that fits inside the bar (it never spills out of it).
  std::vector<std::string> captions;
  for (const QString& c : index.data(MessageListModel::kCaptionsRole).toStringList()) captions.push_back(c.toStdString());
  const int room = bar.rect.width() - 6;
  const QFontMetrics& metrics = option.fontMetrics;
  bar.text = QString::fromStdString(FittingCaption(
      captions, [&](const std::string& c) { return metrics.horizontalAdvance(QString::fromStdString(c)) <= room; }));
  if (bar.text.isEmpty()) bar.text = index.data(MessageListModel::kCaptionRole).toString();
  if (option.fontMetrics.horizontalAdvance(bar.text) > room)
    bar.text = option.fontMetrics.elidedText(bar.text, Qt::ElideRight, std::max(0, room));
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  bar.state = option.state | QStyle::State_Horizontal;
  bar.palette = option.palette;
  bar.fontMetrics = option.fontMetrics;
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}
