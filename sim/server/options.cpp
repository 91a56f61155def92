/*
 * Turns the command line into a ServerOptions and holds the one table of faults that the options,
 * --fault and SetFault share. ParseServerOptions gives each option that takes a value a handler
 * writing straight into the result, walks the arguments once, and only then checks what depends on
 * several options, so --boards may follow --fault, --ports or --unique. A handler refuses a value
 * by returning false, and the loop words the error. DefaultSocketPath stands apart from the parse:
 * it reads the environment and may create a directory.
 */
#include "sim/server/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "link/device_name.h"
#include "sim/unique_numbers.h"

namespace kv318::sim {

namespace {

// A whole non-negative number, decimal or 0x-hexadecimal, up to `max`.
std::optional<unsigned long long> ParseNumber(const std::string& text, unsigned long long max) {
  // strtoull takes a sign and would turn "-1" into the largest value instead of failing, so a
  // leading sign is refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would make
  // a good number look bad.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // The whole text must be used up: "12ms" stops at the m and is refused rather than read as 12.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return std::nullopt;
  return value;
}

// The fault options, by their names without the dashes.
using FaultSetter = bool (*)(Faults&, const std::string&);

// The field is a template argument, not a capture, so each instance is a plain function that fits
// the FaultSetter pointer in the table. A refused value leaves the old count standing.
template <int Faults::*Count>
bool SetCount(Faults& faults, const std::string& value) {
  const auto n = ParseNumber(value, std::numeric_limits<int>::max());
  if (n) faults.*Count = static_cast<int>(*n);
  return n.has_value();
}

// Pages count from 0, hence the limit of kPageCount - 1. Values gather in a set, so repeating the
// option adds pages and naming one twice changes nothing.
template <std::set<int> Faults::*Pages>
bool AddPage(Faults& faults, const std::string& value) {
  const auto n = ParseNumber(value, kPageCount - 1);
  if (n) (faults.*Pages).insert(static_cast<int>(*n));
  return n.has_value();
}

bool SetLatency(Faults& faults, const std::string& value) {
  const auto n = ParseNumber(value, std::numeric_limits<int>::max());
  if (n) faults.latency = std::chrono::milliseconds(*n);
  return n.has_value();
}

// A row here is enough for the command line, --fault, SetFault and FaultNames, which lists the
// names in this order. The help text in ServerUsage is written by hand and has to be changed along
// with it.
const std::pair<const char*, FaultSetter> kFaultOptions[] = {
    {"latency-ms", SetLatency},
    {"fail-sends", SetCount<&Faults::fail_sends>},
    {"fail-receives", SetCount<&Faults::fail_receives>},
    {"wrong-echo", SetCount<&Faults::wrong_echo>},
    {"wrong-value", SetCount<&Faults::wrong_value>},
    {"silent", SetCount<&Faults::silent>},
    {"fail-erase-page", AddPage<&Faults::erase_fails>},
    {"fail-write-page", AddPage<&Faults::write_fails>},
    {"fail-verify-page", AddPage<&Faults::verify_fails>},
    {"unplug-after", SetCount<&Faults::unplug_after>},
    {"fail-closes", SetCount<&Faults::fail_closes>},
};

}  // namespace

bool SetFault(Faults& faults, const std::string& name, const std::string& value) {
  for (const auto& [option, set] : kFaultOptions) {
    if (name == option) return set(faults, value);
  }
  return false;
}

// The separator is chosen before the append, while names is still empty for the first row, so the
// list starts without a comma.
std::string FaultNames() {
  std::string names;
  for (const auto& [option, set] : kFaultOptions)
    names += (names.empty() ? "" : ", ") + std::string(option);
  return names;
}

// The document's path is spliced in between two raw literals, where every character, line breaks
// included, is printed as it stands. The defaults quoted are plain text, not read from
// ServerOptions: a new replug delay there, say, leaves the 200 here unchanged.
std::string ServerUsage(const std::string& protocol_document) {
  return R"(Usage: kv318-sim [OPTION]...
       kv318-sim --make-cbin IN.bin OUT.cbin

Serves a virtual KV318 on a Unix socket. Programs find it through the environment
variable KV318_VIRTUAL_DEVICE=PATH. The protocol:
  )" + protocol_document +
         R"(

  --socket PATH          socket path (default $XDG_RUNTIME_DIR/kv318-sim.sock)
  --mode MODE            firmware at start: application (default) or bootloader
  --app-version N        application firmware version (default 1)
  --boot-version N       bootloader version (default 2)
  --app-version-at ADDR  the application reports the two bytes of its flash at ADDR (low byte
                         first) as its version, so that an update changes it
  --boards N             serve N boards, each a device of its own (default 1, at most 127)
  --unique N[,N...]      unique number, decimal or 0x-hex (default 0x12345678); with several
                         boards board k gets N+k-1, or the k-th of a list of one number per board
  --ports P[,P...]       the port of each board, one per board, carried in its arrivals (default
                         virtual-N for board N); an empty item: that board names none
  --vendor TEXT          USB manufacturer string (default www.kv318.example)
  --product-app TEXT     product string of the application firmware (default KV318)
  --product-boot TEXT    product string of the bootloader (default "KV318 Bootloader")
  --replug-delay-ms N    time off the bus after a restart or start of the application (default 200)
  --start-unplugged      the board is off the bus until the `plug` command
  --latency-ms N         added to every feature-report transfer
  --fail-sends N         the next N set-feature transfers fail
  --fail-receives N      the next N get-feature transfers fail
  --wrong-echo N         the next N replies carry a wrong byte 1
  --wrong-value N        the next N replies carry a wrong byte 2
  --silent N             the next N requests get no answer
  --fail-erase-page P    page P fails to erase (repeatable)
  --fail-write-page P    page P fails to write (repeatable)
  --fail-verify-page P   page P fails its write check (repeatable)
  --unplug-after N       the board leaves the bus after N more transfers
  --fail-closes N        the next N close requests report an error
  --fault BOARD:NAME=VALUE
                         a fault of board BOARD alone, NAME one of the fault options above
                         without its dashes (--fault 3:fail-write-page=57); repeatable
  --trace FILE           write every transfer in hex with its time to FILE
  --state FILE           load the board's state from FILE at start (when present), save it after
                         changes and at quit
  --firmware FILE        load the flash from a .bin file at start
  --make-cbin IN OUT     write the .cbin file of a .bin file and exit
  --help                 this text
  --version              the version

Commands on standard input, one per line (BOARD: a board's number, 1 when left out):
  plug [BOARD] | unplug [BOARD] | status [BOARD] | dump-flash [BOARD] FILE | quit | help
  fault [BOARD] NAME VALUE   a fault from now on, NAME as for --fault (fault 7 unplug-after 300)
  fault [BOARD] clear        the board's faults all gone, its latency too
)";
}

// The handlers hold references to the locals options and unique_list, so the map must not outlive
// this call. A repeated option overwrites its earlier value, except that --fault and the page
// faults add up. Asking for --help does not stop the walk: a bad option after it still fails the
// parse.
std::optional<ServerOptions> ParseServerOptions(const std::vector<std::string>& args,
                                                std::string& error) {
  ServerOptions options;
  // Kept aside until the end, because spreading the numbers over the boards needs the final
  // --boards.
  std::vector<std::uint32_t> unique_list;
  constexpr unsigned long long kMaxCount = std::numeric_limits<int>::max();
  // As many devices as a USB bus holds; a client takes no more from one server.
  constexpr unsigned long long kMaxBoards = 127;

  using Handler = std::function<bool(const std::string&)>;
  const auto count = [&](int& target) -> Handler {
    return [&target, kMaxCount](const std::string& v) {
      const auto n = ParseNumber(v, kMaxCount);
      if (n) target = static_cast<int>(*n);
      return n.has_value();
    };
  };
  const auto text = [](std::string& target) -> Handler {
    return [&target](const std::string& v) {
      target = v;
      return true;
    };
  };
  // The names go out in every arrival; the programs ignore a device whose names they may not
  // put into a log line, so such a name would only make a board that never shows.
  const auto device_name = [](std::string& target) -> Handler {
    // The name is stored before it is checked, which does no harm: a refusal ends the parse and
    // options is dropped.
    return [&target](const std::string& v) {
      target = v;
      return IsPresentableDeviceName(QString::fromStdString(v));
    };
  };
  const auto version = [](std::uint16_t& target, bool& given) -> Handler {
    return [&target, &given](const std::string& v) {
      const auto n = ParseNumber(v, 0xFFFF);
      if (n) target = static_cast<std::uint16_t>(*n);
      given = true;
      return n.has_value();
    };
  };
  std::map<std::string, Handler> with_value = {
      {"--socket", text(options.socket_path)},
      {"--mode",
       [&](const std::string& v) {
         options.given_mode = true;
         if (v == "application") {
           options.settings.firmware = Firmware::kApplication;
         } else if (v == "bootloader") {
           options.settings.firmware = Firmware::kBootloader;
         } else {
           return false;
         }
         return true;
       }},
      {"--app-version", version(options.settings.application_version, options.given_app_version)},
      {"--boot-version", version(options.settings.bootloader_version, options.given_boot_version)},
      {"--app-version-at",
       [&](const std::string& v) {
         // The version takes the bytes at ADDR and ADDR+1, so kFlashSize - 2 is the last address
         // with both inside the flash.
         const auto n = ParseNumber(v, kFlashSize - 2);
         if (n) options.settings.application_version_at = static_cast<std::uint32_t>(*n);
         return n.has_value();
       }},
      {"--boards",
       [&](const std::string& v) {
         const auto n = ParseNumber(v, kMaxBoards);
         if (n) options.boards = static_cast<int>(*n);
         // ParseNumber has no lower bound, so 0 gets this far and is refused here; later code
         // relies on there being a board 1.
         return n.has_value() && *n >= 1;
       }},
      {"--unique",
       [&](const std::string& v) {
         options.given_unique = true;
         const auto list = ParseUniqueList(v);
         if (list) unique_list = *list;
         return list.has_value();
       }},
      {"--ports",
       [&](const std::string& v) {
         // Split at every comma; an item may be empty. A port goes into the programs' lines, so
         // it keeps to the rule of the names.
         options.ports.clear();
         std::size_t from = 0;
         for (;;) {
           const std::size_t comma = v.find(',', from);
           // At the last item comma is npos, and the huge count makes substr take the rest. "a,,b"
           // gives "a", "" and "b"; a trailing comma gives an empty last item.
           options.ports.push_back(v.substr(from, comma - from));
           if (!IsPresentableDeviceName(QString::fromStdString(options.ports.back()))) {
             return false;
           }
           if (comma == std::string::npos) break;
           from = comma + 1;
         }
         return true;
       }},
      {"--vendor", device_name(options.settings.vendor)},
      {"--product-app", device_name(options.settings.application_product)},
      {"--product-boot", device_name(options.settings.bootloader_product)},
      {"--replug-delay-ms", count(options.replug_delay_ms)},
      {"--fault",
       [&](const std::string& v) {
         // BOARD:NAME=VALUE; the board's number is checked against --boards at the end.
         const std::size_t colon = v.find(':');
         // The search starts at the colon, so an equals sign before it does not count. In
         // "3:fail-write-page=57" the colon is at 1 and the equals sign at 17, which gives board
         // 3, a name of 15 characters and the value "57".
         const std::size_t equals = v.find('=', colon == std::string::npos ? 0 : colon);
         if (colon == std::string::npos || equals == std::string::npos) return false;
         const auto board = ParseNumber(v.substr(0, colon), kMaxBoards);
         const std::string name = v.substr(colon + 1, equals - colon - 1);
         const std::string value = v.substr(equals + 1);
         // The fault is tried on a throwaway object, so a bad name or value is reported during the
         // parse. The texts are kept, and SetFault applies them again when the board is set up.
         Faults scratch;
         if (!board || *board < 1 || !SetFault(scratch, name, value)) return false;
         options.board_faults.push_back({static_cast<int>(*board), name, value});
         return true;
       }},
      {"--trace", text(options.trace_path)},
      {"--state", text(options.state_path)},
      {"--firmware", text(options.firmware_path)},
  };
  // The fault options of every board, by the names --fault and the stdin command take too.
  for (const auto& [option, set] : kFaultOptions) {
    // These write to options.faults, which every board starts from. The init-capture copies the
    // function pointer, since C++17 does not let a lambda capture a structured binding by its
    // name. emplace would leave an entry already under that name in place.
    with_value.emplace(
        std::string("--") + option,
        [&faults = options.faults, set = set](const std::string& v) { return set(faults, v); });
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Both "--name=value" and "--name value" are taken. The split is at the first equals sign, so
    // "--fault=3:silent=2" gives the name "--fault" and the value "3:silent=2".
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    // A flag written with a value, such as "--version=1", skips this branch, is not in the map
    // either, and ends as an unknown option.
    if (name == "--version" && !value) {
      options.version = true;
      continue;
    }
    if (name == "--start-unplugged" && !value) {
      options.start_unplugged = true;
      continue;
    }
    if (name == "--make-cbin" && !value) {
      // Both file names must still follow: with --make-cbin at index 0, three arguments are the
      // fewest that pass.
      if (i + 2 >= args.size()) {
        error = "--make-cbin needs an input and an output file";
        return std::nullopt;
      }
      options.make_cbin_in = args[++i];
      options.make_cbin_out = args[++i];
      continue;
    }
    const auto handler = with_value.find(name);
    if (handler == with_value.end()) {
      error = "unknown option: " + args[i];
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like, so a value may itself begin with
      // dashes. Advancing i keeps it from being read as an option.
      value = args[++i];
    }
    if (!handler->second(*value)) {
      error = "bad value for " + name + ": " + *value;
      return std::nullopt;
    }
  }
  // Done after the walk, so that "--fault 3:silent=1 --boards 4" is accepted although the fault
  // comes first.
  for (const ServerOptions::BoardFault& fault : options.board_faults) {
    if (fault.board > options.boards) {
      error = "--fault names board " + std::to_string(fault.board) + ", but there " +
              (options.boards == 1 ? std::string("is 1") : "are " + std::to_string(options.boards));
      return std::nullopt;
    }
  }

  // The --ports handler stores at least one item, even for an empty value, so an empty list here
  // means the option was not given.
  if (!options.ports.empty() && options.ports.size() != std::size_t(options.boards)) {
    error = "--ports names " + std::to_string(options.ports.size()) + " port" +
            (options.ports.size() == 1 ? "" : "s") + " for " + std::to_string(options.boards) +
            (options.boards == 1 ? " board" : " boards") + ": give one per board";
    return std::nullopt;
  }

  // Without --unique the default number serves as a list of one, counted up over the boards:
  // 0x12345678, 0x12345679 and so on.
  if (unique_list.empty()) unique_list.push_back(options.settings.unique_number);
  const auto unique_numbers = UniqueNumbersOfBoards(unique_list, options.boards, error);
  if (!unique_numbers) return std::nullopt;
  options.unique_numbers = *unique_numbers;
  // Keeps the shared settings in step with board 1, whose number they are meant to carry.
  options.settings.unique_number = options.unique_numbers[0];
  return options;
}

std::string DefaultSocketPath(std::string& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A variable that is set but empty counts as not set; otherwise the socket would land in the
  // root directory.
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/kv318-sim.sock";

  // No runtime directory: make one of our own, and trust it only when it is ours and private,
  // since another user could have made the name first.
  const std::string dir = "/tmp/kv318-sim-" + std::to_string(::getuid());
  // EEXIST is the usual case from the second start on. It says nothing about who made the name or
  // what it is, so the checks below run either way.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return {};
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test even
  // when it points to a directory. The mask 077 covers the rights of group and others: 0700 leaves
  // 0 and passes, 0755 leaves 055 and is refused.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    error = dir + " is not a private directory of this user";
    return {};
  }
  return dir + "/kv318-sim.sock";
}

}  // namespace kv318::sim
