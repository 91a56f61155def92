#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/virtual_kv318.h"

namespace kv318::sim {
class LatencyTimer;
class ClientSocket;
}  // namespace kv318::sim

namespace kv318::sim {

// Serves virtual boards to any number of clients over a Unix socket, one JSON object per line
// (docs/virtual-device.md). Each board is a device of its own: its own device id, arrivals and
// removals, restarts and faults. Every client sees every arrival and removal; requests are
// answered in the order they come, each with exactly one reply.
//
// Boards are numbered from 1 in the stdin commands and the server's lines. With one board the
// lines never name it, as before there were several.
class SimServer final : public QObject {
  Q_OBJECT

 public:
  struct Config {
    int replug_delay_ms = 200;
    bool start_plugged = true;
    int trace_fd = -1;  // the open trace file, which the server takes over; -1: no trace
    // Empty: nothing persists. Board 1 keeps its state there, board k in BoardStatePath().
    std::string state_path;
    // Clients served at once; one more is closed as soon as it connects.
    int max_clients = 256;
    // The port each board is plugged into, carried in its arrivals, in the order of the boards;
    // a board beyond the list is on "virtual-N" (N its number), and one given an empty port
    // arrives without one, as from a server of before ports.
    std::vector<std::string> ports;
  };

  SimServer(VirtualKv318& board, Config config, QObject* parent = nullptr);
  // Several boards, in the order of their numbers; at least one.
  SimServer(const std::vector<VirtualKv318*>& boards, Config config, QObject* parent = nullptr);
  ~SimServer() override;

  // Starts listening; a stale socket file is replaced, a live server is not. False with `error`
  // set when the socket cannot be had. Should the server stop listening later, it says so on
  // standard error and ends the event loop with 1.
  bool Listen(const QString& path, QString& error);
  // Stops serving, saves the state and removes the socket file.
  void Shutdown();

  int BoardCount() const { return int(slots_.size()); }

  // The cable of board `number` (1..BoardCount()), as the stdin commands `plug` and `unplug`
  // move it.
  void Plug(int number = 1);
  void Unplug(int number = 1);

  // Mode, device id, whether on the bus, a hash of the flash, clients: one line. With several
  // boards the line begins with the board's number and unique number.
  std::string Status(int number = 1) const;
  // Writes the whole flash of a board to a file.
  bool DumpFlash(int number, const std::string& path) const;
  bool DumpFlash(const std::string& path) const { return DumpFlash(1, path); }

 private:
  // A set_feature or get_feature held while its board's latency passes.
  struct HeldTransfer {
    qint64 seq = 0;
    qint64 device = 0;
    bool set_feature = false;
    Report data{};  // what a set_feature sends
  };

  struct Client {
    QByteArray input;
    qsizetype next = 0;  // where the next line of `input` begins
    // Devices this client opened and has not closed, with the index of their board: a close
    // still reaches the board's faults after the device has left.
    std::map<qint64, std::size_t> opened;
    bool told_ignored = false;  // a line that is no request has been logged
    // The sequence number of the client's last request when that was a set_feature that went:
    // a get_feature naming it in "after" is carried out, one naming anything else is not.
    std::optional<qint64> set_went;
    // A transfer waiting for its board or for its latency to pass. Until it is answered the
    // client's further requests wait, so that its replies keep the order of its requests.
    std::optional<HeldTransfer> held;
  };

  // The board left the bus inside a transfer; handled once the transfer's reply is out.
  struct PendingLeave {
    bool unplugged;  // else it restarted and comes back
  };

  // One board on the bus.
  struct Slot {
    VirtualKv318* board = nullptr;
    std::string port;  // empty: its arrivals name none
    bool plugged = false;
    qint64 device_id = 0;
    std::optional<PendingLeave> pending_leave;
    QTimer replug_timer;
    bool state_dirty = false;
    // The latency of a transfer is waited out on a timer, not asleep, so that the boards'
    // latencies overlap. Meanwhile the board is busy with that client's transfer; the clients
    // whose transfers come for it meanwhile wait their turn, in order.
    ClientSocket* busy_with = nullptr;
    std::deque<ClientSocket*> waiting;
    std::unique_ptr<LatencyTimer> latency_timer;
    std::chrono::steady_clock::time_point latency_start;
    std::chrono::nanoseconds latency_wanted{0};
    // How much longer than asked the earlier waits lasted; taken off the next ones, so that the
    // board takes its latency on average.
    std::chrono::nanoseconds latency_overshoot{0};
  };

  // Replies and events sent meanwhile wait in their clients' sockets and go out together when
  // the outermost batch ends: a client that sent several requests at once is woken once for
  // their replies.
  class Batch {
   public:
    explicit Batch(SimServer& server) : server_(server) { ++server_.batch_depth_; }
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    SimServer& server_;
  };

  void OnNewConnection();
  // The listening socket failed: the server says so on standard error and ends with 1.
  void StopListening(int error);
  void OnReadable(ClientSocket* socket);
  // Answers the client's requests in the order they came, until one has to wait.
  void Serve(ClientSocket* socket);
  void Drop(ClientSocket* socket);
  // Whether replies wait unread beyond what the server keeps for one client.
  static bool Overflowing(const ClientSocket* socket);
  void HandleLine(ClientSocket* socket, Client& client, const QByteArray& line);
  // A set_feature or get_feature of a client that may use the device: done at once, or, when
  // the board has a latency, held until the board is free and the latency has passed.
  void Transfer(ClientSocket* socket, Client& client, std::size_t index,
                const HeldTransfer& transfer);
  void StartLatency(std::size_t index, ClientSocket* socket);
  void EndLatency(std::size_t index);
  // Lets the next waiting client's transfer at the board once it is free.
  void NextOnBoard(std::size_t index);
  // The transfer itself, its reply, and what follows it; the device is looked up again, since
  // it may have left while the transfer was held.
  void DoTransfer(ClientSocket* socket, Client& client, const HeldTransfer& transfer);
  void Reply(ClientSocket* socket, qint64 seq, bool ok, const Report* data = nullptr);
  void Send(ClientSocket* socket, const QByteArray& line);
  void Broadcast(const QByteArray& line);

  // The index of the board on the bus under `device`, or none.
  std::optional<std::size_t> BoardOnBus(qint64 device) const;
  // A line of standard output about board `index`: with several boards it names the board.
  void SayAbout(std::size_t index, const std::string& line) const;
  QByteArray ArrivalLine(const Slot& slot) const;
  void Arrive(std::size_t index);
  void Leave(std::size_t index);
  void AfterTransfer(std::size_t index);
  void WriteTrace(std::size_t index);
  // One line of the trace file: the milliseconds from the server's start to `at`, then (with
  // several boards) the board's number, then `what`.
  void TraceLine(std::chrono::steady_clock::time_point at, std::size_t index,
                 const QByteArray& what);
  void NoteStateChanged(std::size_t index);
  void SaveState();

  Config config_;
  int listen_fd_ = -1;
  std::unique_ptr<QSocketNotifier> listen_notifier_;
  std::map<ClientSocket*, Client> clients_;
  int batch_depth_ = 0;
  std::vector<ClientSocket*> unsent_;  // sockets whose output the current batch holds

  std::vector<std::unique_ptr<Slot>> slots_;
  // Each device's lock and the client holding it; until it unlocks, disconnects, or the device
  // leaves the bus. Advisory: transfers never look at it.
  std::map<qint64, ClientSocket*> locks_;
  qint64 last_device_id_ = 0;  // shared by the boards: an id names one device, whichever board

  QString path_;
  bool told_full_ = false;  // the refusal of clients beyond max_clients has been logged

  QTimer save_timer_;
  QFile trace_;
  // Names this server process in every connection's "ready", so that a program's further
  // connections can tell that they reached the same server.
  QString instance_;
  std::chrono::steady_clock::time_point started_;
};

// The port board `number` (from 1) is plugged into unless told otherwise: "virtual-N".
std::string DefaultBoardPort(int number);

// Where board `number` (from 1) keeps its state: board 1 in `path` itself, board k in "path.k".
// A state file of one board thus serves the first of several unchanged.
std::string BoardStatePath(const std::string& path, int number);

}  // namespace kv318::sim
