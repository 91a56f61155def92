#pragma once

#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "sim/virtual_kv318.h"

class QLocalSocket;

namespace kv318::sim {

// Serves one virtual board to any number of clients over a Unix socket, one JSON object per line
// (docs/virtual-device.md). Every client sees every arrival and removal; requests are answered in
// the order they come, each with exactly one reply.
class SimServer final : public QObject {
  Q_OBJECT

 public:
  struct Config {
    int replug_delay_ms = 200;
    bool start_plugged = true;
    int trace_fd = -1;       // the open trace file, which the server takes over; -1: no trace
    std::string state_path;  // empty: nothing persists
    // Clients served at once; one more is closed as soon as it connects.
    int max_clients = 256;
  };

  SimServer(VirtualKv318& board, Config config, QObject* parent = nullptr);
  ~SimServer() override;

  // Starts listening; a stale socket file is replaced, a live server is not. False with `error`
  // set when the socket cannot be had. Should the server stop listening later, it says so on
  // standard error and ends the event loop with 1.
  bool Listen(const QString& path, QString& error);
  // Stops serving, saves the state and removes the socket file.
  void Shutdown();

  // The cable, as the stdin commands `plug` and `unplug` move it.
  void Plug();
  void Unplug();

  // Mode, device id, whether on the bus, a hash of the flash, clients: one line.
  std::string Status() const;
  // Writes the whole flash to a file.
  bool DumpFlash(const std::string& path) const;

 private:
  struct Client {
    QByteArray input;
    std::set<qint64> opened;    // devices this client opened and has not closed
    bool told_ignored = false;  // a line that is no request has been logged
  };

  void OnNewConnection();
  void CheckListening();
  void OnReadyRead(QLocalSocket* socket);
  void Drop(QLocalSocket* socket);
  // Whether replies wait unread beyond what the server keeps for one client.
  static bool Overflowing(const QLocalSocket* socket);
  void HandleLine(QLocalSocket* socket, Client& client, const QByteArray& line);
  void Reply(QLocalSocket* socket, qint64 seq, bool ok, const Report* data = nullptr);
  void Send(QLocalSocket* socket, const QByteArray& line);
  void Broadcast(const QByteArray& line);

  QByteArray ArrivalLine() const;
  void Arrive();
  void Leave();
  void AfterTransfer();
  void WriteTrace();
  // One line of the trace file: the milliseconds from the server's start to `at`, then `what`.
  void TraceLine(std::chrono::steady_clock::time_point at, const QByteArray& what);
  void NoteStateChanged();
  void SaveState();

  VirtualKv318& board_;
  Config config_;
  QLocalServer server_;
  std::map<QLocalSocket*, Client> clients_;

  bool plugged_ = false;
  qint64 device_id_ = 0;
  qint64 last_device_id_ = 0;
  // The board left the bus inside a transfer; handled once the transfer's reply is out.
  struct PendingLeave {
    bool unplugged;  // else it restarted and comes back
  };
  std::optional<PendingLeave> pending_leave_;
  QTimer replug_timer_;

  QTimer listening_check_;
  QString path_;
  bool told_full_ = false;  // the refusal of clients beyond max_clients has been logged

  QTimer save_timer_;
  bool state_dirty_ = false;
  QFile trace_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace kv318::sim
