#include "sim/server/sim_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include "link/timer_fd.h"
#include "link/virtual/flat_json.h"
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

// Connections taken from the listening socket in one turn of the event loop.
constexpr int kConnectionsPerTurn = 16;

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

// A one-shot timer at a monotonic deadline, as precise as the kernel's timers: a latency of one
// millisecond is common, and a Qt timer rounds to whole milliseconds. Without a timerfd, a Qt
// timer does it.
class LatencyTimer {
 public:
  explicit LatencyTimer(std::function<void()> fired)
      : fired_(std::move(fired)),
        fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (fd_ >= 0) {
      notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
      notifier_->setEnabled(false);
      QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        std::uint64_t expirations = 0;
        if (::read(fd_, &expirations, sizeof expirations) != sizeof expirations) return;
        notifier_->setEnabled(false);
        fired_();
      });
    } else {
      fallback_.setSingleShot(true);
      fallback_.setTimerType(Qt::PreciseTimer);
      QObject::connect(&fallback_, &QTimer::timeout, [this] { fired_(); });
    }
  }
  ~LatencyTimer() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

  void Start(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      fallback_.start(
          int(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
      return;
    }
    ArmTimerFdAt(fd_, deadline);
    notifier_->setEnabled(true);
  }
  void Stop() {
    if (fd_ < 0) {
      fallback_.stop();
      return;
    }
    notifier_->setEnabled(false);
    const itimerspec off{};
    ::timerfd_settime(fd_, 0, &off, nullptr);
  }

 private:
  std::function<void()> fired_;
  int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer fallback_;
};

// A client's end of a connection: its socket, read when the event loop finds something to read
// and reading is on, and the bytes sent to it that the socket has not taken yet, which go when it
// can take them.
class ClientSocket final : public QObject {
 public:
  ClientSocket(int fd, QObject* parent)
      : QObject(parent),
        fd_(fd),
        readable_(fd, QSocketNotifier::Read, this),
        writable_(fd, QSocketNotifier::Write, this) {
    writable_.setEnabled(false);
    connect(&writable_, &QSocketNotifier::activated, this, [this] { Flush(); });
  }
  ~ClientSocket() override { Close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  QSocketNotifier& readable() { return readable_; }
  // Stops reading while the client's requests have to wait: what it sends meanwhile stays in the
  // socket.
  void SetReading(bool on) {
    if (fd_ >= 0 && readable_.isEnabled() != on) readable_.setEnabled(on);
  }

  enum class Got { kBytes, kNothing, kEnded };
  // Appends what the socket holds, a bounded piece at a time, to `into`.
  Got Read(QByteArray& into) {
    if (fd_ < 0) return Got::kEnded;
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        into.append(chunk, got);
        return Got::kBytes;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::kNothing;
      return Got::kEnded;
    }
  }

  // Queues bytes for the client; they go with the next Flush.
  void Queue(const QByteArray& bytes) { unsent_.append(bytes); }
  qint64 BytesToWrite() const { return unsent_.size(); }
  // Hands the socket what it takes now; the rest goes when it can take more. A connection that
  // fails here is found ended by the next read.
  void Flush() {
    qsizetype done = 0;
    while (fd_ >= 0 && done < unsent_.size()) {
      const ssize_t wrote = ::send(fd_, unsent_.constData() + done,
                                   std::size_t(unsent_.size() - done), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote > 0) {
        done += wrote;
      } else if (wrote < 0 && errno == EINTR) {
        continue;
      } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        done = unsent_.size();  // nobody reads them any more
      }
    }
    unsent_.remove(0, done);
    if (fd_ >= 0 && writable_.isEnabled() != !unsent_.isEmpty()) {
      writable_.setEnabled(!unsent_.isEmpty());
    }
  }

  void Close() {
    if (fd_ < 0) return;
    readable_.setEnabled(false);
    writable_.setEnabled(false);
    ::close(fd_);
    fd_ = -1;
    unsent_.clear();
  }

 private:
  int fd_;
  QSocketNotifier readable_;
  QSocketNotifier writable_;
  QByteArray unsent_;
};

SimServer::Batch::~Batch() {
  if (--server_.batch_depth_ > 0) return;
  // Flushing never drops a client, so the list holds sockets of clients still served or dropped
  // within this batch (closed, their deletion still pending).
  std::vector<ClientSocket*> unsent = std::move(server_.unsent_);
  server_.unsent_.clear();
  for (ClientSocket* socket : unsent) socket->Flush();
}

std::string BoardStatePath(const std::string& path, int number) {
  return number == 1 ? path : path + "." + std::to_string(number);
}

SimServer::SimServer(VirtualKv318& board, Config config, QObject* parent)
    : SimServer(std::vector<VirtualKv318*>{&board}, std::move(config), parent) {}

SimServer::SimServer(const std::vector<VirtualKv318*>& boards, Config config, QObject* parent)
    : QObject(parent), config_(std::move(config)), started_(std::chrono::steady_clock::now()) {
  for (VirtualKv318* board : boards) {
    const std::size_t index = slots_.size();
    auto slot = std::make_unique<Slot>();
    slot->board = board;
    slot->port =
        index < config_.ports.size() ? config_.ports[index] : DefaultBoardPort(int(index) + 1);
    // The board leaves the bus from inside a transfer; the removal must follow that transfer's
    // reply, so it is only noted here.
    board->on_leave = [this, index](Firmware, bool unplugged) {
      slots_[index]->pending_leave = PendingLeave{unplugged};
    };
    // The server waits the latency out itself, on a timer, before the transfer reaches the
    // board: the board must not sleep it again.
    board->latency_wait = [](std::chrono::microseconds) {};
    slot->latency_timer = std::make_unique<LatencyTimer>([this, index] { EndLatency(index); });
    slot->replug_timer.setSingleShot(true);
    connect(&slot->replug_timer, &QTimer::timeout, this, [this, index] { Arrive(index); });
    slots_.push_back(std::move(slot));
  }
  instance_ = QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
  save_timer_.setSingleShot(true);
  connect(&save_timer_, &QTimer::timeout, this, [this] { SaveState(); });

  if (config_.trace_fd >= 0 &&
      !trace_.open(config_.trace_fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(config_.trace_fd);
  }
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    VirtualKv318& board = *slots_[index]->board;
    // Without a file the board's record of every transfer would be kept only to be thrown away.
    board.SetTraceEnabled(trace_.isOpen());
    if (config_.start_plugged) {
      Arrive(index);
    } else {
      board.SetOnBus(false);
    }
  }
}

SimServer::~SimServer() {
  for (auto& slot : slots_) {
    slot->board->on_leave = nullptr;
    slot->board->latency_wait = nullptr;
  }
  for (auto& [socket, client] : clients_) socket->disconnect(this);
  listen_notifier_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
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
    ::unlink(native.constData());  // left behind by a server that did not end cleanly
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (native.isEmpty() || std::size_t(native.size()) >= sizeof address.sun_path) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  std::copy(native.begin(), native.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  // Only the user who started the server may connect: the socket is made without rights for
  // anyone else, rather than closed down after it has appeared.
  const mode_t mask = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(mask);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = "cannot listen on " + path + ": " +
            QString::fromLocal8Bit(std::strerror(bound != 0 ? bind_error : errno));
    if (bound == 0) ::unlink(native.constData());
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  path_ = path;
  listen_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(listen_notifier_.get(), &QSocketNotifier::activated, this, [this] { OnNewConnection(); });
  return true;
}

void SimServer::StopListening(int error) {
  std::fprintf(stderr, "kv318-sim: stopped listening on %s: %s\n", qPrintable(path_),
               std::strerror(error));
  listen_notifier_.reset();
  ::close(std::exchange(listen_fd_, -1));
  // A server nobody can reach any more must not look as if it were serving.
  ::unlink(QFile::encodeName(path_).constData());
  QCoreApplication::exit(1);
}

void SimServer::Shutdown() {
  save_timer_.stop();
  SaveState();
  for (auto& [socket, client] : clients_) {
    socket->disconnect(this);
    socket->Close();
    socket->deleteLater();
  }
  clients_.clear();
  for (auto& slot : slots_) {
    slot->latency_timer->Stop();
    slot->busy_with = nullptr;
    slot->waiting.clear();
  }
  if (listen_fd_ >= 0) {
    listen_notifier_.reset();
    ::close(std::exchange(listen_fd_, -1));
    ::unlink(QFile::encodeName(path_).constData());
  }
  if (trace_.isOpen()) trace_.close();
}

void SimServer::Plug(int number) {
  const std::size_t index = std::size_t(number - 1);
  Slot& slot = *slots_.at(index);
  if (slot.plugged) {
    SayAbout(index, "already plugged");
    return;
  }
  slot.replug_timer.stop();
  Arrive(index);
}

void SimServer::Unplug(int number) {
  const std::size_t index = std::size_t(number - 1);
  Slot& slot = *slots_.at(index);
  // Pulling the cable also cancels a return that a restart had scheduled.
  slot.replug_timer.stop();
  if (!slot.plugged) {
    SayAbout(index, "already unplugged");
    return;
  }
  Leave(index);
}

std::string SimServer::Status(int number) const {
  const Slot& slot = *slots_.at(std::size_t(number - 1));
  const VirtualKv318& board = *slot.board;
  const auto& flash = slot.board->flash();
  const QByteArray hash = QCryptographicHash::hash(
      QByteArrayView(reinterpret_cast<const char*>(flash.data()), qsizetype(flash.size())),
      QCryptographicHash::Sha256);
  std::string line = "status ";
  if (slots_.size() > 1) {
    char unique[16];
    std::snprintf(unique, sizeof unique, "0x%08x", unsigned(board.settings().unique_number));
    line += "board=" + std::to_string(number) + " unique=" + unique + " ";
  }
  line += "mode=";
  line += board.firmware() == Firmware::kApplication ? "application" : "bootloader";
  line += " device=" + (slot.plugged ? std::to_string(slot.device_id) : std::string("none"));
  line += " plugged=" + std::string(slot.plugged ? "yes" : "no");
  line += " flash=sha256:" + hash.toHex().toStdString();
  line += " clients=" + std::to_string(clients_.size());
  return line;
}

bool SimServer::DumpFlash(int number, const std::string& path) const {
  const auto& flash = slots_.at(std::size_t(number - 1))->board->flash();
  return ReplaceFile(path,
                     std::string_view(reinterpret_cast<const char*>(flash.data()), flash.size()));
}

void SimServer::OnNewConnection() {
  // A few at a time, with the event loop's turn between: clients that have already gone again are
  // then dropped before the next are counted against max_clients.
  for (int taken = 0; taken < kConnectionsPerTurn; ++taken) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) StopListening(errno);
      return;
    }
    // Each client holds a file descriptor; taking clients until none is left would cost the
    // listener itself. One too many is closed at once, which it sees as the connection ending.
    if (int(clients_.size()) >= config_.max_clients) {
      if (!told_full_) Say("refused a client: " + std::to_string(clients_.size()) + " are served");
      told_full_ = true;
      ::close(fd);
      continue;
    }
    told_full_ = false;
    auto* socket = new ClientSocket(fd, this);
    clients_.emplace(socket, Client{});
    connect(&socket->readable(), &QSocketNotifier::activated, this,
            [this, socket] { OnReadable(socket); });
    Say("client connected");
    // What is on the bus now, then "ready": the client takes these as present at its start.
    Batch batch(*this);
    for (const auto& slot : slots_) {
      if (slot->plugged) Send(socket, ArrivalLine(*slot));
    }
    Send(socket,
         ProtocolLine({{"event", "ready"}, {"server", instance_}, {"conditional_get", true}}));
  }
}

void SimServer::Drop(ClientSocket* socket) {
  if (clients_.erase(socket) == 0) return;
  std::erase_if(locks_, [socket](const auto& lock) { return lock.second == socket; });
  // Its transfer held at a board is dropped unanswered; the board goes on with the next client,
  // from the event loop, since this may be called from inside another client's transfer.
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    Slot& slot = *slots_[index];
    std::erase(slot.waiting, socket);
    if (slot.busy_with != socket) continue;
    slot.latency_timer->Stop();
    slot.busy_with = nullptr;
    QTimer::singleShot(0, this, [this, index] { NextOnBoard(index); });
  }
  socket->disconnect(this);
  socket->Close();
  socket->deleteLater();
  Say("client disconnected");
}

bool SimServer::Overflowing(const ClientSocket* socket) {
  return socket->BytesToWrite() > kMaxUnreadReplyBytes;
}

void SimServer::OnReadable(ClientSocket* socket) {
  const auto found = clients_.find(socket);
  if (found == clients_.end()) return;
  Client& client = found->second;
  // While a transfer of the client is held its further requests wait, read but not served. A
  // line's worth of them is enough: the rest stays in the socket until that transfer is
  // answered, and reading goes on then.
  if (client.held && client.input.size() - client.next >= kMaxProtocolLineBytes) {
    socket->SetReading(false);
    return;
  }
  if (socket->Read(client.input) == ClientSocket::Got::kEnded) {
    Drop(socket);
    return;
  }
  if (!client.held) Serve(socket);
}

void SimServer::Serve(ClientSocket* socket) {
  Batch batch(*this);
  const auto found = clients_.find(socket);
  if (found == clients_.end()) return;
  Client& client = found->second;
  for (;;) {
    if (client.held) return;  // its further requests wait for that reply
    const qsizetype end = client.input.indexOf('\n', client.next);
    if (end < 0 || end - client.next > kMaxProtocolLineBytes) break;
    const QByteArray line = client.input.sliced(client.next, end - client.next);
    client.next = end + 1;
    HandleLine(socket, client, line);
    // The board may have left the bus in that request, and the removal sent to every client
    // may have been one too many for this one: then it is gone, and `client` with it.
    if (clients_.count(socket) == 0) return;
    if (Overflowing(socket)) {
      Say("client reads no replies: dropped");
      Drop(socket);
      return;
    }
  }
  client.input.remove(0, client.next);
  client.next = 0;
  if (client.input.size() > kMaxProtocolLineBytes) {
    Say("client sent a line longer than 64 KiB: dropped");
    Drop(socket);
    return;
  }
  socket->SetReading(true);
}

namespace {

// What the server reads of a request.
struct Request {
  std::optional<qint64> seq;
  QByteArray op;  // empty when it is missing or no string
  std::optional<qint64> device;
  QByteArray data;  // empty when it is missing or no string
  bool has_after = false;
  std::optional<qint64> after;
};

// A request as the programs write it, read without a JSON document (FlatObject); none when the
// line is of any other form, which ReadRequest then reads in full.
std::optional<Request> ReadFlatRequest(const QByteArray& line) {
  const std::optional<FlatObject> object = FlatObject::Read(line);
  if (!object) return std::nullopt;
  Request request;
  for (std::size_t index = 0; index < object->size(); ++index) {
    const FlatObject::Member& member = (*object)[index];
    const bool integer = member.kind == FlatObject::Kind::kInteger;
    const bool string = member.kind == FlatObject::Kind::kString;
    if (member.name == "seq" && integer) {
      request.seq = member.integer;
    } else if (member.name == "device" && integer) {
      request.device = member.integer;
    } else if (member.name == "after" && integer) {
      request.has_after = true;
      request.after = member.integer;
    } else if (member.name == "op" && string) {
      request.op = member.text.toByteArray();
    } else if (member.name == "data" && string) {
      request.data = member.text.toByteArray();
    } else {
      return std::nullopt;  // a member of another kind or name: the full reading decides
    }
  }
  return request;
}

// None when the line is no JSON object.
std::optional<Request> ReadRequest(const QByteArray& line) {
  if (std::optional<Request> flat = ReadFlatRequest(line)) return flat;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  Request request;
  request.seq = ProtocolInteger(object["seq"]);
  request.op = object["op"].toString().toUtf8();
  request.device = ProtocolInteger(object["device"]);
  request.data = object["data"].toString().toUtf8();
  request.has_after = object.contains("after");
  request.after = ProtocolInteger(object["after"]);
  return request;
}

}  // namespace

void SimServer::HandleLine(ClientSocket* socket, Client& client, const QByteArray& line) {
  // Only the request right after a set_feature may follow it.
  const std::optional<qint64> set_before = std::exchange(client.set_went, std::nullopt);
  const std::optional<Request> request = ReadRequest(line);
  if (!request || !request->seq) {
    // Without a seq there is nothing to answer. Told once: a client sending nothing but empty
    // lines would otherwise fill the log.
    if (!client.told_ignored) Say("ignored a line that is no request (told once per client)");
    client.told_ignored = true;
    return;
  }
  const std::optional<qint64>& seq = request->seq;
  const QByteArray& op = request->op;
  const std::optional<qint64> device = request->device;
  if (!device) {
    Reply(socket, *seq, false);
    return;
  }
  // Exchanges need the device on the bus and opened by this very client.
  const std::optional<std::size_t> on_bus = BoardOnBus(*device);
  const bool usable = on_bus && client.opened.count(*device) != 0;
  const std::size_t index = on_bus.value_or(0);

  if (op == "open") {
    if (on_bus) client.opened.emplace(*device, *on_bus);
    Reply(socket, *seq, on_bus.has_value());
  } else if (op == "close") {
    // Closing a handle whose device has left since is no error; closing none is.
    const auto opened = client.opened.find(*device);
    bool ok = opened != client.opened.end();
    if (ok) {
      Faults& faults = slots_[opened->second]->board->faults();
      client.opened.erase(opened);
      if (faults.fail_closes > 0) {
        --faults.fail_closes;
        ok = false;
      }
    }
    Reply(socket, *seq, ok);
  } else if (op == "lock") {
    // Granted to the first client that asks while the device is on the bus; asked again by its
    // holder it stays granted. Another client is told who has it not, and may ask again.
    if (!on_bus) {
      Reply(socket, *seq, false);
      return;
    }
    const auto holder = locks_.try_emplace(*device, socket).first;
    Send(socket, FlatWriter()
                     .Bool("held", holder->second == socket)
                     .Bool("ok", true)
                     .Integer("reply", *seq)
                     .Line());
  } else if (op == "unlock") {
    const auto holder = locks_.find(*device);
    const bool held = holder != locks_.end() && holder->second == socket;
    if (held) locks_.erase(holder);
    Reply(socket, *seq, held);
  } else if (op == "set_feature" || op == "get_feature") {
    HeldTransfer transfer{*seq, *device, op == "set_feature", {}};
    if (transfer.set_feature) {
      const std::optional<Report> data = ReportFromHex(request->data.toStdString());
      if (!data) {
        Reply(socket, *seq, false);
        return;
      }
      transfer.data = *data;
    } else if (request->has_after && (request->after != set_before || !set_before)) {
      // Sent together with its set_feature: the answer it would read is not that set's.
      Reply(socket, *seq, false);
      return;
    }
    if (!usable) {
      Reply(socket, *seq, false);
      return;
    }
    Transfer(socket, client, index, transfer);
  } else {
    Reply(socket, *seq, false);
  }
}

void SimServer::Transfer(ClientSocket* socket, Client& client, std::size_t index,
                         const HeldTransfer& transfer) {
  Slot& slot = *slots_[index];
  if (slot.board->faults().latency.count() <= 0 && slot.busy_with == nullptr &&
      slot.waiting.empty()) {
    DoTransfer(socket, client, transfer);
    return;
  }
  client.held = transfer;
  if (slot.busy_with == nullptr) {
    StartLatency(index, socket);
  } else {
    slot.waiting.push_back(socket);
  }
}

void SimServer::StartLatency(std::size_t index, ClientSocket* socket) {
  using std::chrono::nanoseconds;
  Slot& slot = *slots_[index];
  slot.busy_with = socket;
  const nanoseconds latency = slot.board->faults().latency;
  slot.latency_wanted = nanoseconds{0};
  if (latency.count() <= 0) {
    slot.latency_overshoot = nanoseconds{0};
  } else if (latency <= slot.latency_overshoot) {
    slot.latency_overshoot -= latency;
  } else {
    slot.latency_wanted = latency - slot.latency_overshoot;
  }
  slot.latency_start = std::chrono::steady_clock::now();
  slot.latency_timer->Start(slot.latency_start + slot.latency_wanted);
}

void SimServer::EndLatency(std::size_t index) {
  Batch batch(*this);
  Slot& slot = *slots_[index];
  ClientSocket* socket = std::exchange(slot.busy_with, nullptr);
  if (socket == nullptr) return;  // its client went meanwhile
  if (slot.latency_wanted.count() > 0) {
    const std::chrono::nanoseconds waited = std::chrono::steady_clock::now() - slot.latency_start;
    // A long stall (the server was descheduled) is not carried over: it is not the board's.
    slot.latency_overshoot = std::min<std::chrono::nanoseconds>(waited - slot.latency_wanted,
                                                                slot.board->faults().latency);
  }
  const auto found = clients_.find(socket);
  if (found != clients_.end() && found->second.held) {
    const HeldTransfer transfer = *found->second.held;
    found->second.held.reset();
    DoTransfer(socket, found->second, transfer);
  }
  NextOnBoard(index);
  Serve(socket);
}

void SimServer::NextOnBoard(std::size_t index) {
  Slot& slot = *slots_[index];
  while (slot.busy_with == nullptr && !slot.waiting.empty()) {
    ClientSocket* next = slot.waiting.front();
    slot.waiting.pop_front();
    const auto found = clients_.find(next);
    if (found != clients_.end() && found->second.held) StartLatency(index, next);
  }
}

void SimServer::DoTransfer(ClientSocket* socket, Client& client, const HeldTransfer& transfer) {
  const std::optional<std::size_t> on_bus = BoardOnBus(transfer.device);
  if (!on_bus || client.opened.count(transfer.device) == 0) {
    Reply(socket, transfer.seq, false);
    return;
  }
  VirtualKv318& board = *slots_[*on_bus]->board;
  if (transfer.set_feature) {
    const bool ok = board.SetFeature(transfer.data);
    if (ok) client.set_went = transfer.seq;
    Reply(socket, transfer.seq, ok);
  } else {
    Report data{};
    const bool ok = board.GetFeature(data);
    Reply(socket, transfer.seq, ok, ok ? &data : nullptr);
  }
  AfterTransfer(*on_bus);
}

void SimServer::Reply(ClientSocket* socket, qint64 seq, bool ok, const Report* data) {
  FlatWriter reply;
  if (data != nullptr) reply.String("data", QByteArray::fromStdString(ToHex(*data)));
  Send(socket, reply.Bool("ok", ok).Integer("reply", seq).Line());
}

void SimServer::Send(ClientSocket* socket, const QByteArray& line) {
  socket->Queue(line);
  if (batch_depth_ == 0) {
    socket->Flush();
  } else if (std::find(unsent_.begin(), unsent_.end(), socket) == unsent_.end()) {
    unsent_.push_back(socket);
  }
}

void SimServer::Broadcast(const QByteArray& line) {
  std::vector<ClientSocket*> overflowing;
  for (auto& [socket, client] : clients_) {
    Send(socket, line);
    if (Overflowing(socket)) overflowing.push_back(socket);
  }
  for (ClientSocket* socket : overflowing) {
    Say("client reads no replies: dropped");
    Drop(socket);
  }
}

std::optional<std::size_t> SimServer::BoardOnBus(qint64 device) const {
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    if (slots_[index]->plugged && slots_[index]->device_id == device) return index;
  }
  return std::nullopt;
}

void SimServer::SayAbout(std::size_t index, const std::string& line) const {
  Say(slots_.size() > 1 ? "board " + std::to_string(index + 1) + ": " + line : line);
}

QByteArray SimServer::ArrivalLine(const Slot& slot) const {
  QJsonObject arrival{{"event", "arrival"},
                      {"device", slot.device_id},
                      {"vendor", QString::fromStdString(slot.board->settings().vendor)},
                      {"product", QString::fromStdString(slot.board->ProductName())}};
  if (!slot.port.empty()) arrival.insert("port", QString::fromStdString(slot.port));
  return ProtocolLine(arrival);
}

std::string DefaultBoardPort(int number) { return "virtual-" + std::to_string(number); }

void SimServer::Arrive(std::size_t index) {
  Slot& slot = *slots_[index];
  slot.device_id = ++last_device_id_;  // never reused while the server lives
  slot.board->SetOnBus(true);
  slot.plugged = true;
  Broadcast(ArrivalLine(slot));
  SayAbout(index, "arrival device=" + std::to_string(slot.device_id) + " product=\"" +
                      slot.board->ProductName() + "\"");
  if (trace_.isOpen()) {
    TraceLine(std::chrono::steady_clock::now(), index,
              "arrival " + QByteArray::number(slot.device_id) + " " +
                  QByteArray::fromStdString(slot.board->ProductName()));
    trace_.flush();
  }
  NoteStateChanged(index);
}

void SimServer::Leave(std::size_t index) {
  Slot& slot = *slots_[index];
  slot.plugged = false;
  slot.board->SetOnBus(false);
  locks_.erase(slot.device_id);
  Broadcast(ProtocolLine({{"event", "removal"}, {"device", slot.device_id}}));
  SayAbout(index, "removal device=" + std::to_string(slot.device_id));
  if (trace_.isOpen()) {
    TraceLine(std::chrono::steady_clock::now(), index,
              "removal " + QByteArray::number(slot.device_id));
    trace_.flush();
  }
  NoteStateChanged(index);
}

void SimServer::AfterTransfer(std::size_t index) {
  Slot& slot = *slots_[index];
  WriteTrace(index);
  NoteStateChanged(index);
  if (!slot.pending_leave) return;
  const PendingLeave leave = *slot.pending_leave;
  slot.pending_leave.reset();
  Leave(index);
  // The board has switched to the other firmware already; it comes up after a while, as a new
  // device.
  if (!leave.unplugged) slot.replug_timer.start(config_.replug_delay_ms);
}

void SimServer::WriteTrace(std::size_t index) {
  auto& entries = slots_[index]->board->trace();
  if (trace_.isOpen()) {
    for (const TraceEntry& entry : entries) {
      TraceLine(entry.at, index,
                (entry.set_feature ? "set " : "get ") +
                    QByteArray::fromStdString(ToHex(entry.report)) + (entry.ok ? " ok" : " fail"));
    }
    trace_.flush();
  }
  // The file is the record; the board's own list would only grow.
  entries.clear();
}

void SimServer::TraceLine(std::chrono::steady_clock::time_point at, std::size_t index,
                          const QByteArray& what) {
  const double ms = std::chrono::duration<double, std::milli>(at - started_).count();
  QByteArray line = QByteArray::number(ms, 'f', 3) + ' ';
  if (slots_.size() > 1) line += "board " + QByteArray::number(qulonglong(index + 1)) + ' ';
  trace_.write(line + what + '\n');
}

void SimServer::NoteStateChanged(std::size_t index) {
  if (config_.state_path.empty()) return;
  slots_[index]->state_dirty = true;
  if (!save_timer_.isActive()) save_timer_.start(kSaveDelayMs);
}

void SimServer::SaveState() {
  if (config_.state_path.empty()) return;
  for (std::size_t index = 0; index < slots_.size(); ++index) {
    Slot& slot = *slots_[index];
    if (!slot.state_dirty) continue;
    slot.state_dirty = false;
    const std::string path = BoardStatePath(config_.state_path, int(index) + 1);
    if (!slot.board->SaveState(path)) Say("cannot save the state to " + path);
  }
}

}  // namespace kv318::sim
