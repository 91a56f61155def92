// A bare Qt Widgets window built the way the programs are: Fusion style, a main window with a
// menu and a text pane. Prints "bare window shown" once the event loop runs with the window
// shown, the point at which the programs print their first line about a device.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  QMainWindow window;
  QMenu* menu = window.menuBar()->addMenu(QStringLiteral("Controller"));
  menu->addAction(QStringLiteral("Info"));
  menu->addAction(QStringLiteral("Exit"), &app, &QApplication::quit);
  auto* pane = new QPlainTextEdit(&window);
  pane->setReadOnly(true);
  window.setCentralWidget(pane);
  window.resize(500, 400);
  window.show();
  QTimer::singleShot(0, pane, [pane] {
    pane->appendPlainText(QStringLiteral("bare window shown"));
    std::puts("bare window shown");
    std::fflush(stdout);
  });
  return QApplication::exec();
}
