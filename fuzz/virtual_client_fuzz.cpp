// The virtual-device client against a server that says arbitrary things. The input is split at
// NUL bytes: the first piece is what the server sends on connect (it always adds "ready" after
// it, so that the client does not wait out its start), each further piece is the answer to one
// request. After the last piece the server closes the connection. The client takes every
// device it was told of, opens it and exchanges reports with it. It must neither crash nor hang,
// and a report it accepts is the 9 bytes some answer carried.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/hid_device_controller.h"
#include "link/report.h"
#include "link/virtual/virtual_device_controller.h"
#include "tests/support/reports.h"

namespace {

constexpr int kReadTimeoutMs = 2000;

// A plain socket server on its own thread, so that it can answer while the client waits
// synchronously. One connection at a time, one script per connection.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    KV318_FUZZ_CHECK(listener_ >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    KV318_FUZZ_CHECK(path.size() < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    KV318_FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    KV318_FUZZ_CHECK(::listen(listener_, 4) == 0);
    thread_ = std::thread([this] { Serve(); });
    thread_.detach();  // lives as long as the process
  }

  // Gives the next connection its script and, at the end of the input, waits until the server
  // has closed it.
  void Expect(std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    pieces_ = std::move(pieces);
    served_ = false;
  }
  void WaitServed() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return served_; });
  }

 private:
  static void WriteAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads up to the end of one request line; false when the client closed or said nothing.
  static bool ReadRequest(int fd, std::string& pending) {
    for (;;) {
      const std::size_t end = pending.find('\n');
      if (end != std::string::npos) {
        pending.erase(0, end + 1);
        return true;
      }
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, kReadTimeoutMs) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void Serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::vector<std::string> pieces;
      {
        std::lock_guard lock(mutex_);
        pieces = pieces_;
      }
      WriteAll(fd, pieces.front() + "\n{\"event\":\"ready\"}\n");
      std::string pending;
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (!ReadRequest(fd, pending)) break;
        WriteAll(fd, pieces[i]);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      {
        std::lock_guard lock(mutex_);
        served_ = true;
      }
      done_.notify_all();
    }
  }

  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> pieces_{""};
  bool served_ = true;
};

// Every report that some well-formed line of the answers carries as "data".
std::set<kv318::Report> ReportsSent(const std::vector<std::string>& pieces) {
  std::set<kv318::Report> reports;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const QByteArray piece = QByteArray::fromStdString(pieces[i]);
    for (const QByteArray& line : piece.split('\n')) {
      const QJsonValue value = QJsonDocument::fromJson(line).object()["data"];
      if (!value.isString()) continue;
      if (const auto report = kv318::ReportFromHex(value.toString().toStdString())) {
        reports.insert(*report);
      }
    }
  }
  return reports;
}

ScriptedServer& Server() {
  static ScriptedServer* server =
      new ScriptedServer(kv318::fuzz::ScratchDir().filePath("kv318.sock").toStdString());
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv318::testing::EnsureApplication("kv318_fuzz");
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    pieces.push_back(input.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Server().Expect(pieces);

  kv318::VirtualDeviceTimings timings;
  timings.ready_wait_ms = kReadTimeoutMs;
  timings.reply_timeout_ms = 200;
  timings.reconnect_interval_ms = 3600 * 1000;  // one connection per input
  std::vector<kv318::HidDevicePtr> arrived;
  {
    const std::string path = kv318::fuzz::ScratchDir().filePath("kv318.sock").toStdString();
    std::unique_ptr<kv318::HidDeviceController> controller =
        kv318::CreateVirtualDeviceController(path, timings);
    QObject::connect(controller.get(), &kv318::HidDeviceController::Arrival,
                     [&arrived](const kv318::HidDevicePtr& device) { arrived.push_back(device); });
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // A few devices are enough to reach every path; the rest would only cost time.
    for (std::size_t i = 0; i < arrived.size() && i < 3; ++i) {
      const kv318::HidDevicePtr& device = arrived[i];
      KV318_FUZZ_CHECK(device != nullptr);
      KV318_FUZZ_CHECK(device->Path().rfind("virtual:", 0) == 0);
      // Names go into log lines: none may hold a line break or reach past a USB descriptor.
      for (const std::string& name : {device->VendorName(), device->ProductName()}) {
        const QString text = QString::fromStdString(name);
        KV318_FUZZ_CHECK(text.size() <= 126);
        KV318_FUZZ_CHECK(!text.contains(u'\n') && !text.contains(u'\r'));
      }
      if (!device->OpenFile()) continue;
      (void)device->SetFeature(kv318::testing::MakeReport({0x1D}));
      kv318::Report reply{};
      reply.fill(0xA5);
      const kv318::Report untouched = reply;
      if (device->GetFeature(reply)) {
        KV318_FUZZ_CHECK(ReportsSent(pieces).count(reply) != 0);
      } else {
        KV318_FUZZ_CHECK(reply == untouched);
      }
      (void)device->CloseFile();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  Server().WaitServed();
  // Devices may outlive their controller: every exchange fails then.
  for (const kv318::HidDevicePtr& device : arrived) {
    kv318::Report report{};
    KV318_FUZZ_CHECK(!device->GetFeature(report));
  }
  return 0;
}
