#include "configurator/batch_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "configurator/main_window.h"
#include "configurator/settings_file.h"

namespace kv318::configurator {

void BatchLoad::MakeTimers() {
  // Disabled until the batch mode starts the first.
  w_.TimerLoadFile = new QTimer(&w_);
  w_.TimerLoadFile->setObjectName(QStringLiteral("TimerLoadFile"));
  w_.TimerLoadFile->setInterval(250);
  QObject::connect(w_.TimerLoadFile, &QTimer::timeout, &w_, &TMain::Timer_LoadFile);
  w_.TimerExit = new QTimer(&w_);
  w_.TimerExit->setObjectName(QStringLiteral("TimerExit"));
  w_.TimerExit->setInterval(2000);
  QObject::connect(w_.TimerExit, &QTimer::timeout, &w_, &TMain::Timer_Exit);
  w_.TimerTimeLimit = new QTimer(&w_);
  w_.TimerTimeLimit->setObjectName(QStringLiteral("TimerTimeLimit"));
  w_.TimerTimeLimit->setSingleShot(true);
  w_.TimerTimeLimit->setInterval(TMain::kBatchTimeLimitMs);
  QObject::connect(w_.TimerTimeLimit, &QTimer::timeout, &w_, &TMain::Timer_TimeLimit);
}

void BatchLoad::Start() {
  active_ = true;
  // Failure until the load has shown otherwise: a window closed before it ran loaded nothing.
  exit_status_ = 1;
  w_.setWindowState(w_.windowState() | Qt::WindowMinimized);
  for (QWidget* control : std::initializer_list<QWidget*>{
           w_.GroupBoxLeds, w_.GroupBoxDisplay, w_.GroupBoxRGB, w_.GroupBoxSettings, w_.BottonInfo,
           w_.BottonReBoot, w_.ButtonLoadFile, w_.ButtonSaveFile}) {
    control->hide();
  }
  // The log is all the window holds now.
  auto* layout = new QVBoxLayout(&w_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(w_.Memo);
  FitHeight();
  layout->activate();
  // The arrival of a device already plugged in is handled before this first tick.
  w_.TimerLoadFile->start();
  w_.TimerTimeLimit->start();
  // The load runs its device calls one after another without returning to the event loop, where
  // the timer would tick: the limit is looked at before each of them too.
  start_ms_ = w_.clock_.TickMs();
  w_.link_.BeforeTransaction = [this] {
    const std::uint32_t elapsed = w_.clock_.TickMs() - start_ms_;
    if (elapsed >= static_cast<std::uint32_t>(w_.TimerTimeLimit->interval())) TimeLimit();
  };
}

void BatchLoad::FitHeight() {
  if (!active_) return;
  // The height is the outer one, frame and title bar included; the frame is known only once a
  // window manager has framed the window, so this runs again when it is shown and moved.
  const int frame = w_.frameGeometry().height() - w_.geometry().height();
  const int client = std::max(1, TMain::kBatchWindowHeight - frame);
  if (w_.height() != client || w_.minimumHeight() != client || w_.maximumHeight() != client) {
    w_.setFixedSize(w_.width(), client);
  }
}

void BatchLoad::LoadFile() {
  // Once only.
  w_.TimerLoadFile->stop();
  if (w_.arguments_.isEmpty()) return;
  if (another_unit_ && w_.Attached()) {
    // The number as the unit gave it when it arrived: no exchange of its own.
    w_.log_.Append(kUniqueNumberPrefix + std::to_string(w_.attachment_.AttachedIdentity().unique));
  }
  // The name goes to the load as it was given; the load logs its own complaint without a device.
  const bool loaded = LoadArgumentFile();
  // The time limit ran out while the load waited: the run has failed, and is ending already.
  if (stopped_) return;
  exit_status_ = loaded ? 0 : 1;
  w_.TimerExit->start();
}

bool BatchLoad::LoadArgumentFile() {
  const QString& name = w_.arguments_.first();
  const std::vector<QByteArray>& raw = w_.options_.raw_arguments;
  // A name that is text opens as it reads.
  if (raw.size() != 1 || QFile::decodeName(raw.front()) != name ||
      QFile::encodeName(name) == raw.front()) {
    return w_.LoadSettingsFile(name);
  }
  // Its text has lost bytes (a name in another encoding, or no text at all), and opening by that
  // text could never find the file, or find another. The file is reached by the name's own bytes,
  // through the handle's link in /proc; the log shows the text as far as it reads.
  const int handle = ::open(raw.front().constData(), O_PATH | O_CLOEXEC);
  // Without the file, the current folder stands in for it: it is no file, so "Не найден файл".
  const QString path = handle >= 0 ? QStringLiteral("/proc/self/fd/%1").arg(handle) : QString();
  const bool loaded = configurator::LoadSettingsFile(w_.commands_, w_.Attached(), path, name);
  if (handle >= 0) ::close(handle);
  return loaded;
}

void BatchLoad::Exit() {
  w_.TimerExit->stop();
  w_.TimerTimeLimit->stop();
  w_.close();
}

void BatchLoad::TimeLimit() {
  if (!active_ || stopped_) return;
  stopped_ = true;
  w_.TimerLoadFile->stop();
  w_.TimerExit->stop();
  exit_status_ = 1;
  // A load that is still running (the limit ran out between its device calls) is not let go on:
  // with the device let go, each of its remaining calls fails at once.
  w_.attachment_.Release();
  // Standard output carries the log, which scripts read line by line: the reason goes beside it.
  std::fprintf(stderr, "KV318: пакетная загрузка не закончилась за %d с и остановлена\n",
               w_.TimerTimeLimit->interval() / 1000);
  std::fflush(stderr);
  w_.close();
}

}  // namespace kv318::configurator
