#include "sim/server/sim_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "link/virtual/virtual_protocol.h"
#include "sim/server/output_lines.h"

namespace kv318::sim {

namespace {

// How long the state may lag behind the board while requests keep coming: saving the whole flash
// after each of the thousands of transfers of one update would be pointless.
constexpr int kSaveDelayMs = 250;

// A client that keeps sending requests without reading the replies would make the server keep
// them all. The programs read each reply before they send the next request, so a backlog this
// large means the client is broken or hostile.
constexpr qint64 kMaxUnreadReplyBytes = 1024 * 1024;

// A device id or sequence number: a whole JSON number of at most 2^53, the largest up to which
// every whole number is a double of its own. Beyond that a number could stand for its
// neighbours too, and its reply would name the wrong request.
std::optional<qint64> ProtocolInteger(const QJsonValue& value) {
  constexpr double kLargest = 9007199254740992.0;  // 2^53
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > kLargest) {
    return std::nullopt;
  }
  // Written as an integer, the number is kept exactly: 2^53 + 1 must not pass as 2^53.
  const qint64 exact = value.toInteger(std::numeric_limits<qint64>::max());
  if (exact > qint64(kLargest) || exact < -qint64(kLargest)) return std::nullopt;
  return exact;
}

void Say(const std::string& line) { OutputLine("kv318-sim: " + line); }

}  // namespace

SimServer::SimServer(VirtualKv318& board, Config config, QObject* parent)
    : QObject(parent),
      board_(board),
      config_(std::move(config)),
      started_(std::chrono::steady_clock::now()) {
  // The board leaves the bus from inside a transfer; the removal must follow that transfer's
  // reply, so it is only noted here.
  board_.on_leave = [this](Firmware, bool unplugged) { pending_leave_ = PendingLeave{unplugged}; };
  replug_timer_.setSingleShot(true);
  connect(&replug_timer_, &QTimer::timeout, this, [this] { Arrive(); });
  save_timer_.setSingleShot(true);
  connect(&save_timer_, &QTimer::timeout, this, [this] { SaveState(); });
  connect(&server_, &QLocalServer::newConnection, this, [this] { OnNewConnection(); });
  connect(&listening_check_, &QTimer::timeout, this, [this] { CheckListening(); });

  if (config_.trace_fd >= 0 &&
      !trace_.open(config_.trace_fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(config_.trace_fd);
  }
  // Without a file the board's record of every transfer would be kept only to be thrown away.
  board_.SetTraceEnabled(trace_.isOpen());
  if (config_.start_plugged) {
    Arrive();
  } else {
    board_.SetOnBus(false);
  }
}

SimServer::~SimServer() {
  board_.on_leave = nullptr;
  for (auto& [socket, client] : clients_) socket->disconnect(this);
}

bool SimServer::Listen(const QString& path, QString& error) {
  const QByteArray native = QFile::encodeName(path);
  struct stat info {};
  if (::lstat(native.constData(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      error = path + " exists and is not a socket";
      return false;
    }
    // Only a refused connection shows that nobody listens any more. A server whose backlog is
    // full (EAGAIN) is alive, and any other failure leaves it unknown: the file is kept then.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (probe < 0 || std::size_t(native.size()) >= sizeof address.sun_path) {
      if (probe >= 0) ::close(probe);
      error = "cannot tell whether a server is listening on " + path;
      return false;
    }
    std::copy(native.begin(), native.end(), address.sun_path);
    const int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int why = connected == 0 ? 0 : errno;
    ::close(probe);
    if (connected == 0 || why == EAGAIN || why == EINPROGRESS) {
      error = "another server is listening on " + path;
      return false;
    }
    if (why != ECONNREFUSED && why != ENOENT) {
      error = "cannot tell whether a server is listening on " + path + ": " + std::strerror(why);
      return false;
    }
    QLocalServer::removeServer(path);  // left behind by a server that did not end cleanly
  }
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path)) {
    error = server_.errorString();
    return false;
  }
  path_ = path;
  // When accepting a connection fails (no file descriptor left, say), Qt closes the listener and
  // removes the socket file, and tells nobody. A server nobody can reach any more must not look
  // as if it were serving.
  listening_check_.start(500);
  return true;
}

void SimServer::CheckListening() {
  if (server_.isListening()) return;
  listening_check_.stop();
  std::fprintf(stderr, "kv318-sim: stopped listening on %s: %s\n", qPrintable(path_),
               qPrintable(server_.errorString()));
  QCoreApplication::exit(1);
}

void SimServer::Shutdown() {
  listening_check_.stop();
  save_timer_.stop();
  SaveState();
  for (auto& [socket, client] : clients_) {
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
  clients_.clear();
  server_.close();  // removes the socket file
  if (trace_.isOpen()) trace_.close();
}

void SimServer::Plug() {
  if (plugged_) {
    Say("already plugged");
    return;
  }
  replug_timer_.stop();
  Arrive();
}

void SimServer::Unplug() {
  // Pulling the cable also cancels a return that a restart had scheduled.
  replug_timer_.stop();
  if (!plugged_) {
    Say("already unplugged");
    return;
  }
  Leave();
}

std::string SimServer::Status() const {
  const auto& flash = board_.flash();
  const QByteArray hash = QCryptographicHash::hash(
      QByteArrayView(reinterpret_cast<const char*>(flash.data()), qsizetype(flash.size())),
      QCryptographicHash::Sha256);
  std::string line = "status mode=";
  line += board_.firmware() == Firmware::kApplication ? "application" : "bootloader";
  line += " device=" + (plugged_ ? std::to_string(device_id_) : std::string("none"));
  line += " plugged=" + std::string(plugged_ ? "yes" : "no");
  line += " flash=sha256:" + hash.toHex().toStdString();
  line += " clients=" + std::to_string(clients_.size());
  return line;
}

bool SimServer::DumpFlash(const std::string& path) const {
  const auto& flash = board_.flash();
  return ReplaceFile(path,
                     std::string_view(reinterpret_cast<const char*>(flash.data()), flash.size()));
}

void SimServer::OnNewConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    // Each client holds a file descriptor; taking clients until none is left would cost the
    // listener itself. One too many is closed at once, which it sees as the connection ending.
    if (int(clients_.size()) >= config_.max_clients) {
      if (!told_full_) Say("refused a client: " + std::to_string(clients_.size()) + " are served");
      told_full_ = true;
      socket->abort();
      socket->deleteLater();
      continue;
    }
    told_full_ = false;
    clients_.emplace(socket, Client{});
    // Reading no more than a line's worth at a time bounds the replies one read can cause.
    socket->setReadBufferSize(kMaxProtocolLineBytes);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { Drop(socket); });
    Say("client connected");
    // What is on the bus now, then "ready": the client takes these as present at its start.
    if (plugged_) Send(socket, ArrivalLine());
    Send(socket, ProtocolLine({{"event", "ready"}}));
  }
  CheckListening();
}

void SimServer::Drop(QLocalSocket* socket) {
  if (clients_.erase(socket) == 0) return;
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
  Say("client disconnected");
}

bool SimServer::Overflowing(const QLocalSocket* socket) {
  return socket->bytesToWrite() > kMaxUnreadReplyBytes;
}

void SimServer::OnReadyRead(QLocalSocket* socket) {
  auto found = clients_.find(socket);
  if (found == clients_.end()) return;
  Client& client = found->second;
  client.input.append(socket->readAll());
  qsizetype start = 0;
  for (;;) {
    const qsizetype end = client.input.indexOf('\n', start);
    if (end < 0) break;
    if (end - start > kMaxProtocolLineBytes) break;
    HandleLine(socket, client, client.input.sliced(start, end - start));
    // The board may have left the bus in that request, and the removal sent to every client may
    // have been one too many for this one: then it is gone, and `client` with it.
    if (clients_.count(socket) == 0) return;
    start = end + 1;
    if (Overflowing(socket)) {
      Say("client reads no replies: dropped");
      Drop(socket);
      return;
    }
  }
  client.input.remove(0, start);
  if (client.input.size() > kMaxProtocolLineBytes) {
    Say("client sent a line longer than 64 KiB: dropped");
    Drop(socket);
  }
}

void SimServer::HandleLine(QLocalSocket* socket, Client& client, const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  const QJsonObject request = document.object();
  const std::optional<qint64> seq = ProtocolInteger(request["seq"]);
  if (error.error != QJsonParseError::NoError || !document.isObject() || !seq) {
    // Without a seq there is nothing to answer. Told once: a client sending nothing but empty
    // lines would otherwise fill the log.
    if (!client.told_ignored) Say("ignored a line that is no request (told once per client)");
    client.told_ignored = true;
    return;
  }
  const QString op = request["op"].toString();
  const std::optional<qint64> device = ProtocolInteger(request["device"]);
  if (!device) {
    Reply(socket, *seq, false);
    return;
  }
  // Exchanges need the device on the bus and opened by this very client.
  const bool usable = plugged_ && *device == device_id_ && client.opened.count(*device) != 0;

  if (op == "open") {
    const bool ok = plugged_ && *device == device_id_;
    if (ok) client.opened.insert(*device);
    Reply(socket, *seq, ok);
  } else if (op == "close") {
    // Closing a handle whose device has left since is no error; closing none is.
    bool ok = client.opened.erase(*device) != 0;
    if (ok && board_.faults().fail_closes > 0) {
      --board_.faults().fail_closes;
      ok = false;
    }
    Reply(socket, *seq, ok);
  } else if (op == "set_feature") {
    const std::optional<Report> data = ReportFromHex(request["data"].toString().toStdString());
    if (!data || !usable) {
      Reply(socket, *seq, false);
      return;
    }
    const bool ok = board_.SetFeature(*data);
    Reply(socket, *seq, ok);
    AfterTransfer();
  } else if (op == "get_feature") {
    if (!usable) {
      Reply(socket, *seq, false);
      return;
    }
    Report data{};
    const bool ok = board_.GetFeature(data);
    Reply(socket, *seq, ok, ok ? &data : nullptr);
    AfterTransfer();
  } else {
    Reply(socket, *seq, false);
  }
}

void SimServer::Reply(QLocalSocket* socket, qint64 seq, bool ok, const Report* data) {
  QJsonObject reply{{"reply", seq}, {"ok", ok}};
  if (data != nullptr) reply.insert("data", QString::fromStdString(ToHex(*data)));
  Send(socket, ProtocolLine(reply));
}

void SimServer::Send(QLocalSocket* socket, const QByteArray& line) { socket->write(line); }

void SimServer::Broadcast(const QByteArray& line) {
  std::vector<QLocalSocket*> overflowing;
  for (auto& [socket, client] : clients_) {
    Send(socket, line);
    if (Overflowing(socket)) overflowing.push_back(socket);
  }
  for (QLocalSocket* socket : overflowing) {
    Say("client reads no replies: dropped");
    Drop(socket);
  }
}

QByteArray SimServer::ArrivalLine() const {
  return ProtocolLine({{"event", "arrival"},
                       {"device", device_id_},
                       {"vendor", QString::fromStdString(board_.settings().vendor)},
                       {"product", QString::fromStdString(board_.ProductName())}});
}

void SimServer::Arrive() {
  device_id_ = ++last_device_id_;  // never reused while the server lives
  board_.SetOnBus(true);
  plugged_ = true;
  Broadcast(ArrivalLine());
  Say("arrival device=" + std::to_string(device_id_) + " product=\"" + board_.ProductName() + "\"");
  if (trace_.isOpen()) {
    TraceLine(std::chrono::steady_clock::now(),
              "arrival " + QByteArray::number(device_id_) + " " +
                  QByteArray::fromStdString(board_.ProductName()));
    trace_.flush();
  }
  NoteStateChanged();
}

void SimServer::Leave() {
  plugged_ = false;
  board_.SetOnBus(false);
  Broadcast(ProtocolLine({{"event", "removal"}, {"device", device_id_}}));
  Say("removal device=" + std::to_string(device_id_));
  if (trace_.isOpen()) {
    TraceLine(std::chrono::steady_clock::now(), "removal " + QByteArray::number(device_id_));
    trace_.flush();
  }
  NoteStateChanged();
}

void SimServer::AfterTransfer() {
  WriteTrace();
  NoteStateChanged();
  if (!pending_leave_) return;
  const PendingLeave leave = *pending_leave_;
  pending_leave_.reset();
  Leave();
  // The board has switched to the other firmware already; it comes up after a while, as a new
  // device.
  if (!leave.unplugged) replug_timer_.start(config_.replug_delay_ms);
}

void SimServer::WriteTrace() {
  auto& entries = board_.trace();
  if (trace_.isOpen()) {
    for (const TraceEntry& entry : entries) {
      TraceLine(entry.at, (entry.set_feature ? "set " : "get ") +
                              QByteArray::fromStdString(ToHex(entry.report)) +
                              (entry.ok ? " ok" : " fail"));
    }
    trace_.flush();
  }
  // The file is the record; the board's own list would only grow.
  entries.clear();
}

void SimServer::TraceLine(std::chrono::steady_clock::time_point at, const QByteArray& what) {
  const double ms = std::chrono::duration<double, std::milli>(at - started_).count();
  trace_.write(QByteArray::number(ms, 'f', 3) + ' ' + what + '\n');
}

void SimServer::NoteStateChanged() {
  if (config_.state_path.empty()) return;
  state_dirty_ = true;
  if (!save_timer_.isActive()) save_timer_.start(kSaveDelayMs);
}

void SimServer::SaveState() {
  if (config_.state_path.empty() || !state_dirty_) return;
  state_dirty_ = false;
  if (!board_.SaveState(config_.state_path)) Say("cannot save the state to " + config_.state_path);
}

}  // namespace kv318::sim
