#pragma once

#include <QProxyStyle>

namespace kv318::widgets {

// The style of a window with a menu bar (KV318_BOOT's): Fusion, to which every question is passed
// on, with one difference of timing. A menu bar makes the button it shows when its menus do not
// fit at once, and gives it the style's icon for it; reading that icon from Qt's resources makes
// Qt load every image-format plugin (gif, ico, jpeg and the libraries behind them) to ask which
// one reads PNG: about 2.5 M instructions, 4 % of KV318_BOOT's start before its first line about
// the device, for a button its fixed-size window never shows. Here the icon is read from Fusion
// the first time anything asks it for its sizes or its pixels; from then on it answers as
// Fusion's. Its name() is empty, as every proxy style's: baseStyle() is Fusion.
class ApplicationStyle final : public QProxyStyle {
  Q_OBJECT

 public:
  // `base` (taken over) is the style asked; none: Fusion.
  explicit ApplicationStyle(QStyle* base = nullptr);

  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

}  // namespace kv318::widgets
